#include "tessera/intake/webhook/webhook_server.h"

#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tessera/api/bounded_json.h"
#include "tessera/api/json.h"
#include "tessera/intake/update_check.h"
#include "tessera/intake/webhook/guarded_stream.h"
#include "tessera/intake/webhook/waiting_connections.h"
#include "tessera/ops/server_task_queue.h"
#include "utils/thread_name.h"

namespace tessera {
namespace {

constexpr const char* kSecretHeader = "X-Telegram-Bot-Api-Secret-Token";
// Of a dropped post, its line shows at most this many bytes.
constexpr size_t kShownBodyBytes = 200;

// How the connection whose post is being answered on this thread ends after
// the answer: kept alive, closed, or closed lingering (its body was not read,
// or not to its end).
struct AfterAnswer {
  bool close = false;
  bool linger = false;
};
thread_local AfterAnswer* tAfterAnswer = nullptr;

void CloseAfterAnswer(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (tAfterAnswer) tAfterAnswer->close = tAfterAnswer->linger = true;
}

// The post was read to its end; its connection is closed after the answer
// all the same, so that its worker serves a connection waiting for one.
void EndAfterAnswer(httplib::Response& res) {
  if (!res.has_header("Connection")) res.set_header("Connection", "close");
  if (tAfterAnswer) tAfterAnswer->close = true;
}

// What is read, at most, of a body left unread before the connection is
// closed, and for how long: the client then sees the answer rather than a
// reset while it is still sending.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::milliseconds kLingerTime{1000};

void CloseLingering(int sock) {
  ::shutdown(sock, SHUT_WR);
  char buf[4096];
  size_t drained = 0;
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  while (drained < kLingerBytes) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(sock);
}

// The library's server with each connection served through a GuardedStream:
// the keep-alive loop is this one, so that every request, the first and each
// kept-alive one, is held to the header and body deadlines and counted while
// its headers are awaited. Its workers are few (a bounded pool): a worker
// holds its connection while it waits for the next request, so while
// accepted connections wait for a worker, a connection waiting for a request
// gives its worker up once it has waited kYieldAfter: the one waiting
// longest is cut when a connection is queued, a kept-alive one stops waiting,
// and a post answered meanwhile is answered with Connection: close.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer(const WebhookServerOptions& options, WaitingConnections& waiting)
      : options_(options), waiting_(waiting) {}

  // The pool's workers are all taken and a connection waits for one.
  bool PoolSaturated() const {
    const ServerTaskQueue* q = queue_.load(std::memory_order_acquire);
    return q != nullptr && q->Saturated();
  }
  // The task queue the server made (it owns it while it listens).
  void SetQueue(const ServerTaskQueue* queue) { queue_.store(queue, std::memory_order_release); }

 public:
  // The library listens with a backlog of 5: a burst of connections (Telegram
  // opening its connections at once, or a flood) would have the kernel drop
  // SYNs, and each dropped one costs its client a second. Listening again on
  // the bound socket widens the backlog.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    StreamLimits limits;
    limits.readTimeout = kWebhookReadTimeout;
    limits.headerDeadline = options_.headerDeadline;
    limits.bodyDeadline = options_.bodyDeadline;
    GuardedStream stream(sock, limits, waiting_, [this] { return svr_sock_ == INVALID_SOCKET; });
    AfterAnswer after;
    tAfterAnswer = &after;
    const std::function<bool()> yield = [this] { return PoolSaturated(); };
    for (size_t served = 0; served < kWebhookKeepAliveRequests; ++served) {
      const std::chrono::milliseconds firstByteWait = served == 0 ? options_.headerDeadline : options_.keepAlive;
      if (!stream.BeginRequest(firstByteWait, served == 0 ? std::function<bool()>{} : yield)) break;
      bool closed = false;
      const bool ok = process_request(stream, served + 1 == kWebhookKeepAliveRequests, closed, nullptr);
      if (!ok || closed || after.close || stream.Broken()) break;
    }
    tAfterAnswer = nullptr;
    stream.LeaveWaiting();
    if (after.linger && !stream.Broken()) {
      CloseLingering(sock);
    } else {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
    return true;
  }

  const WebhookServerOptions& options_;
  WaitingConnections& waiting_;
  std::atomic<const ServerTaskQueue*> queue_{nullptr};
};

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  std::erase_if(type, [](unsigned char c) { return std::isspace(c); });
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

// What a post waits on: set once by onFinished, from whichever thread ends the update.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

void Answer(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

}  // namespace

bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

struct WebhookServer::Impl {
  WebhookServerOptions options;
  SubmitUpdate submit;
  Logger* logger = nullptr;
  std::unique_ptr<WaitingConnections> waiting;
  std::unique_ptr<GuardedServer> server;
  int port = 0;
  std::thread listener;
  std::mutex stopMu;  // serialises Stop

  // Runs before the body is read: a post to another path, of another method,
  // without the secret or announcing too long a body is answered here, so
  // nothing of it is read or run, and its connection is closed.
  httplib::Server::HandlerResponse Screen(const httplib::Request& req, httplib::Response& res) {
    const auto refuse = [&](int status, const char* text) {
      CloseAfterAnswer(res);
      Answer(res, status, text);
      return httplib::Server::HandlerResponse::Handled;
    };
    // A body framed two ways, or by two lengths, is read one way here and
    // maybe the other way by a proxy in front: the rest of the connection
    // could hold a request the proxy never saw. Refused, and closed.
    if (req.has_header("Transfer-Encoding") && req.has_header("Content-Length")) {
      return refuse(400, "both Content-Length and Transfer-Encoding");
    }
    if (req.get_header_value_count("Content-Length") > 1) return refuse(400, "repeated Content-Length");
    if (req.get_header_value_count("Transfer-Encoding") > 1) return refuse(400, "repeated Transfer-Encoding");
    if (req.path != options.path) return refuse(404, "not found");
    if (req.method != "POST") {
      res.set_header("Allow", "POST");
      return refuse(405, "method not allowed");
    }
    if (!ConstantTimeEquals(req.get_header_value(kSecretHeader), options.secret)) {
      // The address only: what was sent as the secret stays out of the log.
      logger->Warn("webhook: post without the right secret token from", req.remote_addr);
      return refuse(401, "unauthorized");
    }
    if (MediaType(req.get_header_value("Content-Type")) != "application/json") {
      return refuse(415, "expected application/json");
    }
    const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (!chunked) {
      // Without a length the body would run until the client closes.
      if (!req.has_header("Content-Length")) return refuse(411, "length required");
      const std::string length = req.get_header_value("Content-Length");
      if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos ||
          std::stoull(length) > options.maxBody) {
        return refuse(413, "payload too large");
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // Reads the body, counting it as it arrives (a chunked one announces no
  // length): past the limit the post is answered 413 and the rest is not read.
  void Post(httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool tooLarge = false;
    const bool read = reader([&](const char* data, size_t n) {
      if (body.size() + n > options.maxBody) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (tooLarge) {
      CloseAfterAnswer(res);
      Answer(res, 413, "payload too large");
      return;
    }
    if (!read) {
      CloseAfterAnswer(res);
      Answer(res, 400, "body not read");
      return;
    }
    Handle(body, res);
  }

  void Handle(const std::string& body, httplib::Response& res) {
    // A post that is refused is answered 200 all the same: Telegram would
    // send it again for ever. Its line shows the start of its bytes, never
    // the decoded tree.
    const auto drop = [&](const std::string& idText, const std::string& why) {
      logger->Error("webhook: update", idText, "dropped:", why + ":", ShownPrefix(body, kShownBodyBytes));
      Answer(res, 200, "");
    };
    auto [tree, parseErr] = ParseBounded(body);
    if (parseErr) return drop("without id", "decoding update: " + parseErr->Message());
    // Decoded once, in place: from here on the update is only shared.
    auto decoded = std::make_shared<Update>();
    Update& update = *decoded;
    if (auto decodeErr = MapToStruct(tree, update)) return drop(UpdateIdText(tree), decodeErr->Message());
    if (!UpdateIdOf(tree)) return drop(UpdateIdText(tree), "update_id missing or out of range");
    if (auto idErr = CheckIds(update)) return drop(UpdateIdText(tree), idErr->Message());
    auto completion = std::make_shared<Completion>();
    const utils::Status err = submit(std::move(decoded), [completion] {
      {
        std::lock_guard lock(completion->mu);
        completion->done = true;
      }
      completion->cv.notify_all();
    });
    if (err) {
      res.set_header("Retry-After", std::to_string(kWebhookRetryAfterSeconds));
      Answer(res, 503, "busy");
      return;
    }
    std::unique_lock lock(completion->mu);
    if (!completion->cv.wait_for(lock, options.handleWait, [&] { return completion->done; })) {
      logger->Warn("webhook: update not handled within the wait, left to Telegram to send again");
      res.set_header("Retry-After", std::to_string(kWebhookRetryAfterSeconds));
      Answer(res, 503, "not handled in time");
      return;
    }
    if (server->PoolSaturated()) EndAfterAnswer(res);
    Answer(res, 200, "");
  }
};

utils::Result<std::unique_ptr<WebhookServer>> WebhookServer::Start(WebhookServerOptions options, SubmitUpdate submit,
                                                                   Logger& logger) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->submit = std::move(submit);
  impl->logger = &logger;
  Impl* self = impl.get();
  impl->waiting =
      std::make_unique<WaitingConnections>(self->options.waitingConnections, self->options.waitingConnectionsPerRemote);
  impl->server = std::make_unique<GuardedServer>(self->options, *impl->waiting);
  httplib::Server& server = *impl->server;
  const size_t threads = self->options.threads;
  const size_t queued = self->options.queuedConnections;
  // A connection queued while every worker is taken cuts the one that has
  // waited longest for a request, whose worker then takes it.
  server.new_task_queue = [self, threads, queued] {
    auto* queue = new ServerTaskQueue(threads, queued, "webhook", kServerWorkerIdleEnd,
                                      [waiting = self->waiting.get()] { waiting->CutOldest(kYieldAfter); });
    self->server->SetQueue(queue);
    return queue;
  };
  server.set_payload_max_length(self->options.maxBody);
  // Headers and body go out in separate writes: without this each answer waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(self->options.keepAlive).count()));
  server.set_keep_alive_max_count(kWebhookKeepAliveRequests);
  server.set_read_timeout(kWebhookReadTimeout);
  server.set_pre_routing_handler(
      [self](const httplib::Request& req, httplib::Response& res) { return self->Screen(req, res); });
  server.Post(".*", [self](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    self->Post(res, reader);
  });
  server.set_exception_handler([self](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    self->logger->Error("webhook: handler failed");
    Answer(res, 500, "internal error");
  });

  const std::string where = self->options.host + ":" + std::to_string(self->options.port);
  try {
    if (self->options.port == 0) {
      self->port = server.bind_to_any_port(self->options.host);
      if (self->port < 0) return {nullptr, utils::Error("webhook server: cannot listen on " + where)};
    } else {
      if (!server.bind_to_port(self->options.host, self->options.port)) {
        return {nullptr, utils::Error("webhook server: cannot listen on " + where)};
      }
      self->port = self->options.port;
    }
  } catch (const std::exception& e) {
    return {nullptr, utils::Error("webhook server: cannot listen on " + where + ": " + e.what())};
  }
  self->server->WidenBacklog();
  self->listener = std::thread([self] {
    utils::NameThisThread("webhook-accept");
    try {
      self->server->listen_after_bind();
    } catch (const std::exception& e) {
      self->logger->Error("webhook server stopped:", std::string(e.what()));
    }
    self->server->SetQueue(nullptr);  // the server has ended it
  });
  return {std::unique_ptr<WebhookServer>(new WebhookServer(std::move(impl))), utils::Ok()};
}

WebhookServer::WebhookServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebhookServer::~WebhookServer() { Stop(); }

int WebhookServer::Port() const { return impl_->port; }

void WebhookServer::Stop() {
  std::lock_guard lock(impl_->stopMu);
  if (!impl_->listener.joinable()) return;
  impl_->server->stop();
  impl_->listener.join();
}

}  // namespace tessera
