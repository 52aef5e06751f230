// The operator's view of a running bot: the metrics registry, the /metrics
// and /healthz server (when METRICS_ADDR is set) and the notices to systemd.
// The start-up hands it the sources of the numbers as callbacks and connects
// OnPoll and OnCommand to the bot's poll and command observers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tessera/ops/metrics.h"
#include "tessera/ops/metrics_server.h"
#include "tessera/ops/systemd_notify.h"
#include "utils/error.h"

namespace tessera {

struct MonitoringConfig {
  std::string metricsAddr;                  // METRICS_ADDR; empty: no server
  MetricsSources sources;                   // the numbers of /metrics
  std::function<utils::Status()> database;  // PostgreSQL answers (bounded); empty: not checked
  std::chrono::seconds maxPollAge{60};      // /healthz: a poll must have succeeded this recently
  std::function<utils::Status()> replies;   // /healthz: the stored replies do not wait too long; empty: not checked
};

// METRICS_ADDR from the environment (unset or empty: off).
std::string MetricsAddrFromEnv();

class Monitoring {
 public:
  // Starts the server when config.metricsAddr is set; an address it cannot use is an error.
  static utils::Result<std::unique_ptr<Monitoring>> Start(MonitoringConfig config);
  ~Monitoring();

  // The bot's poll observer: health and systemd's READY/WATCHDOG.
  void OnPoll(bool ok);
  // The bot's command observer: the handling-time histogram.
  void OnCommand(const std::string& word, std::chrono::nanoseconds elapsed);
  // STOPPING=1 to systemd; the server stays up until destruction.
  void Stopping();

  std::string MetricsPage() const;
  HealthReport Health() const;
  // The server's port; 0 when there is none.
  int Port() const;

 private:
  explicit Monitoring(MonitoringConfig config);
  MonitoringConfig config_;
  CommandTimings timings_;
  PollHealth poll_;
  SystemdPollNotifier systemd_;
  std::unique_ptr<MetricsServer> server_;
};

}  // namespace tessera
