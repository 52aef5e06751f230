// The first update_id of a benchmark's load. The Bot API never repeats an
// update_id within a day, and the bot remembers the ones it handled for that
// long, so loads run one after another on one database must not repeat them
// either: each starts in a range of its own, taken from the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace bench {

inline int64_t FreshUpdateIdBase() {
  static std::atomic<int64_t> loads{0};
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A million ids for each load in 2,000 slots, so every id stays below 2^31
  // as the Bot API's do; the slots come round again after about half an hour.
  return ((seconds + loads++) % 2000) * 1'000'000 + 1;
}

}  // namespace bench
