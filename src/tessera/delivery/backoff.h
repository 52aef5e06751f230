// The one back-off of the framework: a wait that starts at `initial` and
// doubles with every failure in a row, up to `max`. The retrying of calls
// (retry.h) and the poller's waits after failed polls both use it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tessera {

// The wait after failure number `failures` (1 for the first) in a row; zero for none.
inline std::chrono::milliseconds DoublingBackoff(int failures, std::chrono::milliseconds initial,
                                                 std::chrono::milliseconds max) {
  if (failures <= 0) return std::chrono::milliseconds{0};
  std::chrono::milliseconds wait = initial;
  for (int i = 1; i < failures && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

inline constexpr std::chrono::milliseconds kPollBackoffInitial{500};
inline constexpr std::chrono::milliseconds kPollBackoffMax{30000};

// The wait before the next poll after `consecutiveFailures` failed polls in a
// row (0 after a success: no wait). 0.5 s, 1 s, 2 s, ... up to 30 s; at least
// the Bot API's retry_after when it asked for one (429).
inline std::chrono::milliseconds PollBackoff(int consecutiveFailures, std::optional<int64_t> retryAfterSeconds) {
  std::chrono::milliseconds wait = DoublingBackoff(consecutiveFailures, kPollBackoffInitial, kPollBackoffMax);
  if (retryAfterSeconds && *retryAfterSeconds > 0) {
    wait = std::max(wait, std::chrono::milliseconds(std::chrono::seconds(*retryAfterSeconds)));
  }
  return wait;
}

}  // namespace tessera
