// What the log says of the error replies players get: one error line per
// reply, with the command word and the error's kind. When thousands come at
// once (a store down, every command failing), at most one line per kind per
// kErrorReplyLogInterval is written; the next line of that kind says how many
// were left out meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "utils/error.h"

namespace tessera {

inline constexpr std::chrono::seconds kErrorReplyLogInterval{1};

// The name of an error's kind, as the log shows it.
const char* ErrorKindName(utils::ErrorKind kind);

class ErrorReplyLog {
 public:
  using Clock = std::chrono::steady_clock;

  // The line to log for one error reply, or nothing when its kind had a line
  // within the interval (it is counted for the next line instead).
  std::optional<std::string> Note(const std::string& word, const utils::Error& err, Clock::time_point now);

 private:
  struct PerKind {
    std::optional<Clock::time_point> lastLine;
    size_t leftOut = 0;
  };
  std::mutex mu_;
  std::map<utils::ErrorKind, PerKind> kinds_;  // guarded by mu_
};

}  // namespace tessera
