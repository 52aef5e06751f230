// The bot's own metrics and health server on cpp-httplib (the webhook server is the other user of it).
#include "tessera/ops/metrics_server.h"

#include <httplib.h>

#include <thread>

#include "tessera/ops/server_task_queue.h"
#include "utils/thread_name.h"

#include "utils/host_port.h"

namespace tessera {
namespace {

// Requests served at once; further accepted connections wait in a queue of
// kQueuedConnections, and beyond that the accept loop waits (the kernel's
// backlog holds the rest), so a flood costs a bounded amount of memory.
constexpr size_t kServerThreads = 2;
constexpr size_t kQueuedConnections = 8;
// A client that does not send or read its request within this long is dropped.
constexpr std::chrono::seconds kClientTimeout{5};
// Requests per kept-alive connection (Prometheus scrapes reuse one).
constexpr size_t kKeepAliveRequests = 100;
// Requests are GETs: no body is accepted beyond this many bytes.
constexpr size_t kMaxRequestBody = 1024;
// How long Start waits for the listening thread to run (a stop before it runs would be lost).
constexpr std::chrono::seconds kListenStartWait{5};

}  // namespace

struct MetricsServer::Impl {
  httplib::Server server;
  std::thread listener;
  int port = 0;
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() { Stop(); }

int MetricsServer::Port() const { return impl_->port; }

void MetricsServer::Stop() {
  if (!impl_->listener.joinable()) return;
  impl_->server.stop();
  impl_->listener.join();
}

utils::Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const std::string& addr, MetricsHandlers handlers) {
  auto [listen, parseErr] = utils::SplitHostPort(addr);
  if (parseErr || listen.host.empty()) {
    return {nullptr, utils::Error("METRICS_ADDR \"" + addr + "\" is not host:port")};
  }
  const std::string& host = listen.host;
  const int port = listen.port;
  auto impl = std::make_unique<Impl>();
  httplib::Server& svr = impl->server;
  try {
    svr.new_task_queue = [] { return new ServerTaskQueue(kServerThreads, kQueuedConnections, "metrics"); };
    // The library's default adds SO_REUSEPORT, which would let a second
    // process bind the same port and share its connections: address reuse only.
    svr.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    svr.set_read_timeout(kClientTimeout);
    svr.set_write_timeout(kClientTimeout);
    svr.set_keep_alive_timeout(kClientTimeout.count());
    svr.set_keep_alive_max_count(kKeepAliveRequests);
    svr.set_payload_max_length(kMaxRequestBody);
    svr.Get("/metrics", [h = handlers.metrics](const httplib::Request&, httplib::Response& res) {
      res.set_content(h ? h() : std::string(), "text/plain; version=0.0.4; charset=utf-8");
    });
    svr.Get("/healthz", [h = handlers.health](const httplib::Request&, httplib::Response& res) {
      const HealthReport report = h ? h() : HealthReport{false, "no health check"};
      res.status = report.ok ? 200 : 503;
      res.set_content(report.reason + "\n", "text/plain; charset=utf-8");
    });
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content("internal error\n", "text/plain; charset=utf-8");
    });
    if (port == 0) {
      impl->port = svr.bind_to_any_port(host);
      if (impl->port <= 0) return {nullptr, utils::Error("metrics: cannot listen on " + addr)};
    } else {
      if (!svr.bind_to_port(host, port)) return {nullptr, utils::Error("metrics: cannot listen on " + addr)};
      impl->port = port;
    }
  } catch (const std::exception& e) {
    return {nullptr, utils::Error(std::string("metrics: ") + e.what())};
  }
  Impl* raw = impl.get();
  raw->listener = std::thread([raw] {
    utils::NameThisThread("metrics-accept");
    raw->server.listen_after_bind();
  });
  const auto deadline = std::chrono::steady_clock::now() + kListenStartWait;
  while (!raw->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // httplib offers no readiness wait
  }
  return {std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl))), utils::Ok()};
}

}  // namespace tessera
