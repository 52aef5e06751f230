#include "utils/clock.h"

#include <memory>
#include <mutex>

namespace utils {
namespace {

// Guarded by clockMutex; read on every call so a test clock takes effect at once.
std::mutex clockMutex;
std::shared_ptr<const std::function<TimePoint()>> testClock;

}  // namespace

TimePoint Now() {
  std::shared_ptr<const std::function<TimePoint()>> clock;
  {
    std::lock_guard lock(clockMutex);
    clock = testClock;
  }
  if (clock) return (*clock)();
  return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
}

void SetClockForTesting(std::function<TimePoint()> clock) {
  std::lock_guard lock(clockMutex);
  if (clock) {
    testClock = std::make_shared<const std::function<TimePoint()>>(std::move(clock));
  } else {
    testClock.reset();
  }
}

}  // namespace utils
