// The operator's view of a running bot: the metrics registry, the /metrics
// and /healthz server (when METRICS_ADDR is set), the background check of
// PostgreSQL behind /healthz, and the notices to systemd. The parts register
// their own numbers in Metrics(); the start-up connects OnPollStarted, OnPoll,
// Heartbeat and OnCommand to the bot's poll, heartbeat and command observers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tessera/ops/health.h"
#include "tessera/ops/metrics.h"
#include "tessera/ops/metrics_server.h"
#include "tessera/ops/systemd_notify.h"
#include "utils/error.h"

namespace tessera {

struct MonitoringConfig {
  std::string metricsAddr;  // METRICS_ADDR; empty: no server
  // PostgreSQL answers, within databaseDeadline; empty (or no server): not checked.
  std::function<utils::Status()> database;
  std::function<utils::Status()> replies;  // /healthz: the stored replies do not wait too long; empty: not checked
  std::chrono::milliseconds databaseDeadline{2000};
  // How often the background task checks PostgreSQL; /healthz shows the last outcome.
  std::chrono::milliseconds databaseEvery{5000};
  std::chrono::seconds maxPollAge{60};  // /healthz: a poll must have succeeded this recently
  // The time /healthz judges by (tests step it); empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// METRICS_ADDR from the environment (unset or empty: off).
std::string MetricsAddrFromEnv();

class Monitoring {
 public:
  // When config.metricsAddr is set, starts the server and the database check
  // behind its /healthz; an address it cannot use is an error.
  static utils::Result<std::unique_ptr<Monitoring>> Start(MonitoringConfig config);
  // Stops the server, then waits for a database check in progress to end.
  ~Monitoring();

  // The bot's poll observers: a getUpdates was sent; one returned (true on
  // success). Health, and systemd's READY.
  void OnPollStarted();
  void OnPoll(bool ok);
  // The running loop's heartbeat (each turn of the poll loop, or the webhook
  // mode's timer): systemd's WATCHDOG.
  void Heartbeat();
  // The bot's command observer: the handling-time histogram.
  void OnCommand(const std::string& word, std::chrono::nanoseconds elapsed);
  // STOPPING=1 to systemd; the server stays up until destruction.
  void Stopping();

  // Where the parts register their numbers; read by every /metrics request.
  MetricsRegistry& Metrics();
  std::string MetricsPage() const;
  // Never waits: the last known state of the poller and of PostgreSQL.
  HealthReport Health() const;
  // The server's port; 0 when there is none.
  int Port() const;

 private:
  explicit Monitoring(MonitoringConfig config);
  std::chrono::steady_clock::time_point Now() const;

  MonitoringConfig config_;
  MetricsRegistry metrics_;
  CommandTimings timings_{metrics_};
  PollHealth poll_;
  std::unique_ptr<DatabaseHealth> database_;  // null: not checked
  SystemdNotifier systemd_;
  std::jthread databaseChecks_;  // the background task of the database check
  std::unique_ptr<MetricsServer> server_;
};

}  // namespace tessera
