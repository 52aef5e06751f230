#include "tessera/intake/webhook/webhook_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tessera/api/json.h"

namespace tessera {
namespace {

constexpr const char* kSecretHeader = "X-Telegram-Bot-Api-Secret-Token";

// httplib's own pool queues connections without bound; this one holds at most
// `capacity` and makes the acceptor wait when full.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(size_t threads, size_t capacity) : capacity_(capacity) {
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return jobs_.size() < capacity_ || stopping_; });
    // After shutdown the job still runs here: it owns the accepted socket.
    if (stopping_) {
      lock.unlock();
      fn();
      return;
    }
    jobs_.push_back(std::move(fn));
    notEmpty_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stopping_ && workers_.empty()) return;
      stopping_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;  // stopping, and every queued connection served
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      notFull_.notify_one();
      job();
    }
  }

  const size_t capacity_;
  std::mutex mu_;  // guards jobs_ and stopping_
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // joined by shutdown (the acceptor's thread, or the destructor)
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
  httplib::Server server;
  int port = 0;
  std::thread listener;
  std::mutex stopMu;  // serialises Stop

  // Runs before the body is read: a post to another path, of another method or
  // without the secret is answered here, so nothing of it is read or run.
  httplib::Server::HandlerResponse Screen(const httplib::Request& req, httplib::Response& res) {
    if (req.path != options.path) {
      Answer(res, 404, "not found");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "POST") {
      res.set_header("Allow", "POST");
      Answer(res, 405, "method not allowed");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!ConstantTimeEquals(req.get_header_value(kSecretHeader), options.secret)) {
      // The address only: what was sent as the secret stays out of the log.
      logger->Warn("webhook: post without the right secret token from", req.remote_addr);
      Answer(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (MediaType(req.get_header_value("Content-Type")) != "application/json") {
      Answer(res, 415, "expected application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void Post(const httplib::Request& req, httplib::Response& res) {
    Update update;
    utils::Status decodeErr;
    try {
      decodeErr = MapToStruct(JsonMap::parse(req.body), update);
    } catch (const std::exception& e) {
      decodeErr = utils::Error(std::string("decoding update: ") + e.what());
    }
    if (decodeErr) {
      // Answered 200 all the same: Telegram would send it again for ever.
      logger->Error("webhook: update dropped:", *decodeErr);
      Answer(res, 200, "");
      return;
    }
    auto completion = std::make_shared<Completion>();
    const utils::Status err = submit(std::move(update), [completion] {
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
  httplib::Server& server = impl->server;
  const size_t threads = self->options.threads;
  const size_t queued = self->options.queuedConnections;
  server.new_task_queue = [threads, queued] { return new BoundedPool(threads, queued); };
  server.set_payload_max_length(self->options.maxBody);
  // Headers and body go out in separate writes: without this each answer waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(kWebhookKeepAlive.count());
  server.set_keep_alive_max_count(kWebhookKeepAliveRequests);
  server.set_read_timeout(kWebhookReadTimeout);
  server.set_pre_routing_handler(
      [self](const httplib::Request& req, httplib::Response& res) { return self->Screen(req, res); });
  server.Post(".*", [self](const httplib::Request& req, httplib::Response& res) { self->Post(req, res); });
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
  self->listener = std::thread([self] {
    try {
      self->server.listen_after_bind();
    } catch (const std::exception& e) {
      self->logger->Error("webhook server stopped:", std::string(e.what()));
    }
  });
  return {std::unique_ptr<WebhookServer>(new WebhookServer(std::move(impl))), utils::Ok()};
}

WebhookServer::WebhookServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebhookServer::~WebhookServer() { Stop(); }

int WebhookServer::Port() const { return impl_->port; }

void WebhookServer::Stop() {
  std::lock_guard lock(impl_->stopMu);
  if (!impl_->listener.joinable()) return;
  impl_->server.stop();
  impl_->listener.join();
}

}  // namespace tessera
