// The HTTP server of /metrics and /healthz: GET only, a few connections,
// small requests, listening only on the address it is given.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tessera/ops/health.h"
#include "utils/error.h"

namespace tessera {

struct MetricsHandlers {
  std::function<std::string()> metrics;  // the /metrics page
  std::function<HealthReport()> health;  // /healthz: 200 when ok, else 503; the reason is the body
};

class MetricsServer {
 public:
  // Listens on addr ("host:port", "[v6]:port"; port 0 picks a free one) and
  // serves on threads of its own. An address it cannot parse or bind is an error.
  static utils::Result<std::unique_ptr<MetricsServer>> Start(const std::string& addr, MetricsHandlers handlers);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int Port() const;
  // Stops listening and waits for the requests being served. Also done by the destructor.
  void Stop();

  struct Impl;

 private:
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessera
