// Notices to systemd (Type=notify): READY=1 after start-up and the first
// successful poll, WATCHDOG=1 from the bot's heartbeat (a turn of its update
// loop, whatever it waits for), STOPPING=1 at the orderly stop. Without
// NOTIFY_SOCKET (not run by systemd) every call does nothing.
#pragma once

#include <atomic>
#include <chrono>

namespace tessera {

void NotifySystemd(const char* state);

// READY=1 once, on the first successful poll; WATCHDOG=1 at every heartbeat
// of the running loop, at most once per kWatchdogMinInterval. The watchdog is
// for a loop that hangs: a loop that waits for room under the in-flight bound
// (commands waiting for their database) or backs off after failed polls still
// beats, and so does a failed poll.
class SystemdNotifier {
 public:
  static constexpr std::chrono::seconds kWatchdogMinInterval{1};
  void OnPoll(bool ok);
  void OnHeartbeat(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::atomic<bool> ready_{false};
  std::atomic<int64_t> lastWatchdogNs_{0};
};

}  // namespace tessera
