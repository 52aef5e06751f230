// The per-kind interval of the error-reply log lines.
#include "tessera/dispatch/error_reply_log.h"

namespace tessera {

// Limits error-reply log lines by error kind: the kind's entry decides under the lock whether a
// line is due, and the text is put together after the lock is released.
const char* ErrorKindName(utils::ErrorKind kind) {
  switch (kind) {
    case utils::ErrorKind::kGeneric:
      return "generic";
    case utils::ErrorKind::kNotFound:
      return "not found";
    case utils::ErrorKind::kBusy:
      return "busy";
    case utils::ErrorKind::kUnreadable:
      return "unreadable";
    case utils::ErrorKind::kTimeout:
      return "timeout";
    case utils::ErrorKind::kBroken:
      return "broken connection";
    case utils::ErrorKind::kDenied:
      return "login refused";
    case utils::ErrorKind::kInDoubt:
      return "in doubt";
    case utils::ErrorKind::kInvalid:
      return "invalid";
  }
  return "unknown";
}

// The word plays no part in the limit: different commands failing with the same kind share one
// interval.
std::optional<std::string> ErrorReplyLog::Note(const std::string& word, const utils::Error& err,
                                               Clock::time_point now) {
  size_t leftOut = 0;
  {
    std::lock_guard lock(mu_);
    PerKind& k = kinds_[err.Kind()];
    // A kind's first reply has no lastLine and is logged. After a line at 0 s, replies at 0.3 s
    // and 0.9 s are counted without moving lastLine, so one at 1 s is logged with "2 more".
    if (k.lastLine && now - *k.lastLine < kErrorReplyLogInterval) {
      ++k.leftOut;
      return std::nullopt;
    }
    k.lastLine = now;
    leftOut = k.leftOut;
    k.leftOut = 0;
  }
  std::string line =
      "error reply to a player: command \"" + word + "\", kind " + ErrorKindName(err.Kind()) + ": " + err.Message();
  if (leftOut > 0) line += " (" + std::to_string(leftOut) + " more of this kind not logged)";
  return line;
}

}  // namespace tessera
