// The capped, doubling pauses of an operation waiting out an outage.
#include "database/outage_wait.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace database {

OutageWait::OutageWait(std::chrono::milliseconds limit, std::function<void(std::chrono::milliseconds)> sleep,
                       std::function<Clock::time_point()> clock)
    : limit_(limit), sleep_(std::move(sleep)), clock_(std::move(clock)) {}

OutageWait::Clock::time_point OutageWait::Now() const { return clock_ ? clock_() : Clock::now(); }

bool OutageWait::Pause() {
  const Clock::time_point now = Now();
  if (!since_) {
    since_ = now;
    return true;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*since_ + limit_ - now);
  if (left.count() <= 0) return false;
  const std::chrono::milliseconds pause = std::min(next_, left);
  next_ = std::min(next_ * 2, kOutagePauseMax);
  if (sleep_) {
    sleep_(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace database
