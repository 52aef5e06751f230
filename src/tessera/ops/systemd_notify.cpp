// The one file that includes libsystemd.
#include "tessera/ops/systemd_notify.h"

#include <systemd/sd-daemon.h>

namespace tessera {

void NotifySystemd(const char* state) {
  // 0 without NOTIFY_SOCKET, negative on a failed send: neither stops the bot.
  (void)sd_notify(0, state);
}

void SystemdNotifier::OnPoll(bool ok) {
  if (ok && !ready_.exchange(true)) NotifySystemd("READY=1");
}

void SystemdNotifier::OnHeartbeat(std::chrono::steady_clock::time_point now) {
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t minNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kWatchdogMinInterval).count();
  int64_t last = lastWatchdogNs_.load();
  if (last != 0 && nowNs - last < minNs) return;
  if (!lastWatchdogNs_.compare_exchange_strong(last, nowNs)) return;  // another thread sent it
  NotifySystemd("WATCHDOG=1");
}

}  // namespace tessera
