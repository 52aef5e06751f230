#include "utils/clock.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace utils {
namespace {

// Guarded by clockMutex. hasTestClock lets Now() skip the lock on the hot path
// while no test clock is set, which is always outside tests.
std::mutex clockMutex;
std::shared_ptr<const std::function<TimePoint()>> testClock;
std::atomic<bool> hasTestClock{false};

}  // namespace

TimePoint Now() {
  if (hasTestClock.load(std::memory_order_acquire)) {
    std::shared_ptr<const std::function<TimePoint()>> clock;
    {
      std::lock_guard lock(clockMutex);
      clock = testClock;
    }
    if (clock) return (*clock)();
  }
  return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
}

void SetClockForTesting(std::function<TimePoint()> clock) {
  std::lock_guard lock(clockMutex);
  if (clock) {
    testClock = std::make_shared<const std::function<TimePoint()>>(std::move(clock));
  } else {
    testClock.reset();
  }
  hasTestClock.store(testClock != nullptr, std::memory_order_release);
}

}  // namespace utils
