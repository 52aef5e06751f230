#include "tessera/ops/monitoring.h"

#include <cstdlib>

namespace tessera {

std::string MetricsAddrFromEnv() {
  const char* v = std::getenv("METRICS_ADDR");
  return v == nullptr ? "" : v;
}

Monitoring::Monitoring(MonitoringConfig config) : config_(std::move(config)) {}

Monitoring::~Monitoring() {
  if (server_) server_->Stop();
}

utils::Result<std::unique_ptr<Monitoring>> Monitoring::Start(MonitoringConfig config) {
  std::unique_ptr<Monitoring> m(new Monitoring(std::move(config)));
  if (!m->config_.metricsAddr.empty()) {
    Monitoring* self = m.get();
    MetricsHandlers handlers{[self] { return self->MetricsPage(); }, [self] { return self->Health(); }};
    auto [server, err] = MetricsServer::Start(m->config_.metricsAddr, std::move(handlers));
    if (err) return {nullptr, err};
    m->server_ = std::move(server);
  }
  return {std::move(m), utils::Ok()};
}

void Monitoring::OnPoll(bool ok) {
  poll_.Record(ok);
  systemd_.OnPoll(ok);
}

void Monitoring::OnCommand(const std::string& word, std::chrono::nanoseconds elapsed) {
  timings_.Observe(word, elapsed);
}

void Monitoring::Stopping() { NotifySystemd("STOPPING=1"); }

std::string Monitoring::MetricsPage() const { return RenderMetrics(config_.sources, timings_); }

HealthReport Monitoring::Health() const {
  HealthReport report = CheckHealth(poll_, config_.maxPollAge, config_.database);
  if (!report.ok || !config_.replies) return report;
  if (auto err = config_.replies()) return {false, err->Message()};
  return report;
}

int Monitoring::Port() const { return server_ ? server_->Port() : 0; }

}  // namespace tessera
