// The replies' part of /healthz.
#include "tessera/runtime/reply_health.h"

#include <string>

namespace tessera {

// Tests the run of failures before the backlog, so when both limits are passed the error carries
// the last failure's text. The limit is exclusive: failing for exactly 60 s is not yet an error.
utils::Status RepliesHealth(const ReplyStats& sent, bool durable, std::chrono::milliseconds oldest,
                            std::chrono::milliseconds maxAge) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  if (sent.failingFor > kRepliesFailingLimit) {
    return utils::Error("replies have failed for " + std::to_string(duration_cast<seconds>(sent.failingFor).count()) +
                        " s with none accepted (limit " + std::to_string(kRepliesFailingLimit.count()) +
                        " s): " + sent.lastFailure);
  }
  // Without a store the wait is not looked at, and a wait equal to maxAge still passes.
  if (!durable || oldest <= maxAge) return utils::Ok();
  return utils::Error("the oldest stored reply has waited " + std::to_string(duration_cast<seconds>(oldest).count()) +
                      " s (more than " + std::to_string(duration_cast<seconds>(maxAge).count()) + " s)");
}

}  // namespace tessera
