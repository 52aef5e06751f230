// Waiting out a database that went away or became read-only (a restart, a
// failover): an operation that has sent no COMMIT runs again on a fresh
// connection, the first time at once (a connection that had gone away while
// idle is replaced by a fresh one), then after a pause that doubles from
// kOutagePauseFirst up to kOutagePauseMax, for at most the failover wait
// counted from its first such failure. Each operation keeps its own OutageWait.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace database {

inline constexpr std::chrono::milliseconds kOutagePauseFirst{50};
inline constexpr std::chrono::milliseconds kOutagePauseMax{1000};

class OutageWait {
 public:
  using Clock = std::chrono::steady_clock;
  // sleep replaces the pause itself (tests record it instead of sleeping).
  explicit OutageWait(std::chrono::milliseconds limit, std::function<void(std::chrono::milliseconds)> sleep = nullptr,
                      std::function<Clock::time_point()> clock = nullptr);

  // After a failure that a fresh connection may cure: true at once the first
  // time; later, waits the next pause (never past the limit) and returns true
  // while the limit leaves time, false at once when it has run out (a limit
  // of zero: at the second failure).
  bool Pause();

 private:
  Clock::time_point Now() const;

  const std::chrono::milliseconds limit_;
  const std::function<void(std::chrono::milliseconds)> sleep_;
  const std::function<Clock::time_point()> clock_;
  std::optional<Clock::time_point> since_;
  std::chrono::milliseconds next_ = kOutagePauseFirst;
};

}  // namespace database
