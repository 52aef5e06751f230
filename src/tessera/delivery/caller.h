// The retrying caller: a Bot API call made on the caller's thread and sent
// again when the Bot API asks for it (429) or cannot be reached (5xx, no
// connection), within the bounds of retry.h. The calls that are no replies
// (getMe, setMyCommands, the webhook methods, Bot::request) go through it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "tessera/api/bot_api.h"
#include "tessera/delivery/retry.h"
#include "tessera/ops/logger.h"

namespace tessera {

// The wait between attempts is slept in slices this long, so an abort ends it soon.
inline constexpr std::chrono::milliseconds kRetryWaitSlice{100};

class RetryingCaller {
 public:
  RetryingCaller(const BotApi& api, Logger& logger, RetryPolicy policy) : api_(api), logger_(logger), policy_(policy) {}

  // The call, sent again while the retry policy says so; the wait between
  // attempts ends early when *abort becomes true (abort may be null).
  ApiCall Call(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort = nullptr) const;

 private:
  const BotApi& api_;
  Logger& logger_;
  const RetryPolicy policy_;
};

}  // namespace tessera
