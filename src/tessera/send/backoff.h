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
// With no room under the in-flight bound, the poller waits for a finish, and
// looks again after this long at the latest.
inline constexpr std::chrono::milliseconds kRoomWait{1000};
// After a poll that brought back only updates already taken (an unfinished one
// holds the offset): the next poll waits for a finish or this long, so new
// updates are still taken while one task runs long.
inline constexpr std::chrono::milliseconds kHeldRepollWait{100};
// While taken updates wait at the offset, every poll brings them back again:
// poll once at least this many new ones fit (or kHeldRepollWait has passed),
// not after every single finish.
inline constexpr int64_t kRepollMinFresh = 25;
// An answer that does not parse is asked for again this many times in a row,
// first in batches, then update by update, before its update is skipped.
inline constexpr int kUnreadableRetries = 3;
inline constexpr std::chrono::milliseconds kUnreadableWait{200};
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
