// Monitoring: the metrics page, the health verdict and its background
// database check, the systemd notices.
#include "tessera/ops/monitoring.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "utils/thread_name.h"

namespace tessera {

std::string MetricsAddrFromEnv() {
  const char* v = std::getenv("METRICS_ADDR");
  return v == nullptr ? "" : v;
}

Monitoring::Monitoring(MonitoringConfig config) : config_(std::move(config)) {
  // Calling an empty std::function throws, and Now() calls the clock without a check, so the
  // default must be in place before anything asks for the time.
  if (!config_.clock) config_.clock = [] { return std::chrono::steady_clock::now(); };
}

Monitoring::~Monitoring() {
  // Stopped first because its handlers call MetricsPage() and Health() on this object. The members
  // then go in reverse order of declaration, so databaseChecks_ is joined before the
  // DatabaseHealth it uses is freed.
  if (server_) server_->Stop();
  // The jthread joins here; the check keeps its own deadline.
}

utils::Result<std::unique_ptr<Monitoring>> Monitoring::Start(MonitoringConfig config) {
  std::unique_ptr<Monitoring> m(new Monitoring(std::move(config)));
  // The check feeds /healthz alone: without the server nobody reads it, and
  // it would be a thread for nothing.
  if (m->config_.database && !m->config_.metricsAddr.empty()) {
    m->database_ = std::make_unique<DatabaseHealth>(m->config_.database, m->config_.databaseDeadline, m->config_.clock);
    DatabaseHealth* db = m->database_.get();
    const std::chrono::milliseconds every = m->config_.databaseEvery;
    m->databaseChecks_ = std::jthread([db, every](std::stop_token stop) {
      utils::NameThisThread("health");
      std::mutex mu;
      std::condition_variable_any wake;  // never notified: woken by the stop token
      while (!stop.stop_requested()) {
        db->CheckOnce();
        std::unique_lock lock(mu);
        // The predicate is constantly false, so the wait ends only when `every` has passed or a
        // stop is requested. The pause starts after a check ends: with 5000 ms and a check that
        // takes 2 s, checks begin about 7 s apart.
        wake.wait_for(lock, stop, every, [] { return false; });
      }
    });
  }
  if (!m->config_.metricsAddr.empty()) {
    Monitoring* self = m.get();
    // A request may run these before Start returns, while server_ is still null; neither handler
    // reads it.
    MetricsHandlers handlers{[self] { return self->MetricsPage(); }, [self] { return self->Health(); }};
    auto [server, err] = MetricsServer::Start(m->config_.metricsAddr, std::move(handlers));
    // Returning here destroys m, which stops and joins a database check already started above.
    if (err) return {nullptr, err};
    m->server_ = std::move(server);
  }
  return {std::move(m), utils::Ok()};
}

std::chrono::steady_clock::time_point Monitoring::Now() const { return config_.clock(); }

void Monitoring::OnPollStarted() { poll_.Started(Now()); }

void Monitoring::OnPoll(bool ok) {
  poll_.Record(ok, Now());
  systemd_.OnPoll(ok);
}

void Monitoring::Heartbeat() { systemd_.OnHeartbeat(); }

void Monitoring::OnCommand(const std::string& word, std::chrono::nanoseconds elapsed) {
  timings_.Observe(word, elapsed);
}

void Monitoring::Stopping() { NotifySystemd("STOPPING=1"); }

MetricsRegistry& Monitoring::Metrics() { return metrics_; }

std::string Monitoring::MetricsPage() const { return metrics_.Render(); }

HealthReport Monitoring::Health() const {
  HealthReport report = CheckHealth(poll_, config_.maxPollAge, database_.get(), Now());
  // A failed verdict keeps its own reason: the replies are asked about only when CheckHealth
  // passes.
  if (!report.ok || !config_.replies) return report;
  if (auto err = config_.replies()) return {false, err->Message()};
  return report;
}

int Monitoring::Port() const { return server_ ? server_->Port() : 0; }

}  // namespace tessera
