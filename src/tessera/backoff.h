// The poller's wait after failed polls: capped exponential backoff, and at
// least the Bot API's retry_after when it asked for one (429).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tessera {

inline constexpr std::chrono::milliseconds kPollBackoffInitial{500};
inline constexpr std::chrono::milliseconds kPollBackoffMax{30000};
// After a poll that found the queue full: the dispatcher drains it within
// moments, so the poller waits this long and does not count a failure.
inline constexpr std::chrono::milliseconds kQueueFullWait{100};
// A 409 Conflict from getUpdates is logged at most this often.
inline constexpr std::chrono::seconds kConflictLineEvery{60};

// The wait before the next poll after `consecutiveFailures` failed polls in a
// row (0 after a success: no wait). 0.5 s, 1 s, 2 s, ... up to 30 s.
inline std::chrono::milliseconds PollBackoff(int consecutiveFailures, std::optional<int64_t> retryAfterSeconds) {
  std::chrono::milliseconds wait{0};
  if (consecutiveFailures > 0) {
    wait = kPollBackoffInitial;
    for (int i = 1; i < consecutiveFailures && wait < kPollBackoffMax; ++i) wait *= 2;
    wait = std::min(wait, kPollBackoffMax);
  }
  if (retryAfterSeconds && *retryAfterSeconds > 0) {
    wait = std::max(wait, std::chrono::milliseconds(std::chrono::seconds(*retryAfterSeconds)));
  }
  return wait;
}

}  // namespace tessera
