// The process clock, one seam so that tests can set the current time.
#pragma once

#include <chrono>
#include <functional>

namespace utils {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// The current time (microsecond resolution).
TimePoint Now();

// Replaces the clock for the whole process; an empty function restores the
// system clock. Safe to call while other threads read the clock.
void SetClockForTesting(std::function<TimePoint()> clock);

// The zero time stamp, 0001-01-01 00:00:00 UTC: earlier than any real time.
inline constexpr TimePoint kZeroTime{std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};

}  // namespace utils
