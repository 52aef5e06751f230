// Notices to systemd (Type=notify): READY=1 after start-up and the first
// successful poll, WATCHDOG=1 from the poll loop, STOPPING=1 at the orderly
// stop. Without NOTIFY_SOCKET (not run by systemd) every call does nothing.
#pragma once

#include <atomic>
#include <chrono>

namespace tessera {

void NotifySystemd(const char* state);

// The poll observer's half: READY=1 once, on the first successful poll, and
// WATCHDOG=1 after every poll (a failed poll still shows the loop alive; the
// watchdog is for a loop that hangs), at most once per kWatchdogMinInterval.
class SystemdPollNotifier {
 public:
  static constexpr std::chrono::seconds kWatchdogMinInterval{1};
  void OnPoll(bool ok, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::atomic<bool> ready_{false};
  std::atomic<int64_t> lastWatchdogNs_{0};
};

}  // namespace tessera
