// The bot's own HTTP server for webhook mode: Telegram (through the load
// balancer) posts each update here. Only a post that carries the secret token
// runs anything; it is answered 200 once the update has been handled, so an
// update whose instance dies before that is sent again. Hostile clients are
// held to bounds: body size (chunked too), header and body deadlines, and the
// number of connections waiting for headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tessera/api/types.h"
#include "tessera/ops/logger.h"
#include "utils/error.h"

namespace tessera {

// Largest body taken; a longer one is answered 413 (Telegram's updates are far
// smaller). A chunked body is counted as it arrives and cut at this.
inline constexpr size_t kWebhookMaxBody = 1024 * 1024;
// Connections served at once: a small pool. A handler holds its worker until
// the update is handled, and a connection waiting for a request holds one
// too; connections beyond the pool wait in the accept queue (below), and
// while one does, the connections waiting for a request give their workers
// up (the longest waiting is cut, kept-alive ones are closed), so posts are
// never held behind idle connections. Telegram's further connections (up to
// 100) thus wait a post's handling at most, not a keep-alive time.
inline constexpr size_t kWebhookServerThreads = 12;
// Connections waiting for a request's headers (idle kept-alive ones, and ones
// whose headers are still arriving), in all and from one address. Past a
// bound the one that has waited longest is cut: a valid post's headers come
// at once, so the crawling connections are the ones cut, and posts are
// answered while hundreds of them crawl. Per address it is above Telegram's
// 100 connections, which all come from the load balancer's address.
inline constexpr size_t kWebhookWaitingConnections = 128;
inline constexpr size_t kWebhookWaitingConnectionsPerRemote = 112;
// A request's headers must be in within this from the start of the wait for
// them (the connection's accept, or the previous answer), however slowly they
// trickle; its body within kWebhookBodyDeadline from the end of the headers.
inline constexpr std::chrono::seconds kWebhookHeaderDeadline{10};
inline constexpr std::chrono::seconds kWebhookBodyDeadline{30};
// Accepted connections waiting for a thread; policy when full: the acceptor
// waits, so further connections wait in the kernel's listen backlog.
inline constexpr size_t kWebhookQueuedConnections = 256;
// Longest wait for the update to be handled. Telegram gives up on a post after
// about a minute; past this the post is answered 503 and Telegram sends it again.
inline constexpr std::chrono::seconds kWebhookHandleWait{50};
// Retry-After of a 503 (the bot's in-flight bound is reached, or it is stopping).
inline constexpr int kWebhookRetryAfterSeconds = 1;
// Idle keep-alive connections are closed after this. The library watches an
// idle connection by polling it, and the stop waits for idle connections to
// time out, so this is kept short.
inline constexpr std::chrono::seconds kWebhookKeepAlive{2};
// Requests served on one kept-alive connection before it is closed (the
// library's default of 5 makes Telegram reconnect every few updates).
inline constexpr size_t kWebhookKeepAliveRequests = 1000;
// A client that sends nothing for this long is dropped (whatever the deadlines leave).
inline constexpr std::chrono::seconds kWebhookReadTimeout{10};

struct WebhookServerOptions {
  std::string host;    // "127.0.0.1"
  int port = 0;        // 0: a free port (tests)
  std::string path;    // the only path served, "/hook"
  std::string secret;  // X-Telegram-Bot-Api-Secret-Token must equal it
  size_t threads = kWebhookServerThreads;
  size_t queuedConnections = kWebhookQueuedConnections;
  size_t maxBody = kWebhookMaxBody;
  size_t waitingConnections = kWebhookWaitingConnections;
  size_t waitingConnectionsPerRemote = kWebhookWaitingConnectionsPerRemote;
  std::chrono::milliseconds headerDeadline = kWebhookHeaderDeadline;
  std::chrono::milliseconds bodyDeadline = kWebhookBodyDeadline;
  std::chrono::milliseconds handleWait = kWebhookHandleWait;
  std::chrono::milliseconds keepAlive = kWebhookKeepAlive;
};

// Hands one decoded update to the bot. An error means it was not taken (the
// in-flight bound is reached, or the bot is stopping); otherwise onFinished is
// called exactly once, from any thread, when the update has been handled.
using SubmitUpdate = std::function<utils::Status(SharedUpdate update, std::function<void()> onFinished)>;

class WebhookServer {
 public:
  // Binds and starts serving on threads of its own; an error when it cannot bind.
  static utils::Result<std::unique_ptr<WebhookServer>> Start(WebhookServerOptions options, SubmitUpdate submit,
                                                             Logger& logger);
  ~WebhookServer();
  WebhookServer(const WebhookServer&) = delete;
  WebhookServer& operator=(const WebhookServer&) = delete;

  // The port it listens on.
  int Port() const;
  // Stops taking connections and waits for the posts in progress. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit WebhookServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Equality whose time depends on the expected value's length only.
bool ConstantTimeEquals(std::string_view given, std::string_view expected);

}  // namespace tessera
