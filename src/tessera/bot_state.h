// The bot's private state, shared by the files that implement Bot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tessera/api_call.h"
#include "tessera/bot.h"
#include "tessera/executor.h"
#include "tessera/http.h"
#include "tessera/json.h"
#include "tessera/pacer.h"
#include "tessera/queue.h"

namespace tessera {

// Capacity of the update queue; overflow policy: refuse (the poller asks again).
inline constexpr uint64_t kUpdateQueueCapacity = 256;
// How long running tasks may go on at an orderly stop.
inline constexpr std::chrono::seconds kStopGrace{10};
// How long getUpdates may be held by the Bot API while no update waits.
inline constexpr int64_t kLongPollSeconds = 30;
// A direct call's retry wait is slept in slices this long, so a stop ends it soon.
inline constexpr std::chrono::milliseconds kRetryWaitSlice{100};

class Outbox;

struct Bot::State {
  // Configuration: written before Run, only read afterwards.
  std::string token;
  bool debug = false;
  std::string errorTemplate = "%s";
  std::string apiURL;
  std::unique_ptr<tessera::Logger> logger;
  std::unique_ptr<tessera::Logger> requestLogger;  // absent unless UseRequestLogger
  std::vector<Plugin> plugins;
  std::vector<Middleware> middlewares;
  std::vector<std::string> prefixes;
  std::optional<DatabaseContext> dbContext;
  std::vector<std::string> updateTypes;
  std::shared_ptr<HttpTransport> transport;
  RetryPolicy retryPolicy;
  std::chrono::milliseconds replyDrain{0};  // how long the orderly stop waits for waiting replies

  // Written by the poller alone; read by tests and the orderly stop.
  std::atomic<int64_t> updateOffset{0};
  int consecutiveFailures = 0;  // poller only
  std::optional<std::chrono::steady_clock::time_point> lastConflictLine;  // poller only: the 409 line
  Queue<tessera::Update> updateQueue{kUpdateQueueCapacity};

  std::unique_ptr<Executor> executor;
  // Every reply goes out through it; made after the logger, destroyed before it.
  std::unique_ptr<Outbox> outbox;

  // Idle tracking for WaitForIdle.
  std::mutex idleMu;
  std::condition_variable idleCv;
  bool dispatching = false;  // guarded by idleMu

  // Orderly stop: the poller stops first, then the dispatcher once the queue is drained.
  std::stop_source pollerStop;
  std::stop_source dispatcherStop;
  std::atomic<bool> abortPoll{false};  // aborts the in-flight getUpdates
  std::mutex pollWaitMu;
  std::condition_variable_any pollWaitCv;  // never notified: woken by the stop token
  std::function<void(std::chrono::milliseconds)> pollWait;  // empty: wait interruptibly

  // Long-lived tasks started with StartTask, joined at the orderly stop.
  std::mutex tasksMu;
  std::vector<std::jthread> tasks;  // guarded by tasksMu

  void NotifyIdleChange() {
    std::lock_guard lock(idleMu);
    idleCv.notify_all();
  }
};

}  // namespace tessera

namespace tessera::detail {

// One Bot API call, one attempt.
ApiCall CallApiOnce(Bot::State& s, const std::string& method, const JsonMap& params, const std::atomic<bool>* abort);
// One Bot API call, sent again when the Bot API asks for it (429) or cannot be
// reached (5xx, no connection), within the bounds of retry.h; getUpdates is
// tried once (the poller has its own back-off). The wait between attempts ends
// early when *abort becomes true.
ApiCall CallApi(Bot::State& s, const std::string& method, const JsonMap& params, const std::atomic<bool>* abort);
// The calls one reply becomes: a text over 4096 split into several messages,
// a caption over 1024 cut, the rest following as messages.
std::vector<OutgoingCall> ReplyCalls(const std::string& method, JsonMap params);
// The chat_id of a call's parameters; 0 when there is none.
int64_t ChatOf(const JsonMap& params);

// One getUpdates with the given timeout; queues what it receives.
// errorCode, when given, receives the error_code of an ok:false answer (0 otherwise).
utils::Result<std::vector<Update>> PollUpdates(Bot::State& s, int64_t timeoutSeconds,
                                               std::optional<int64_t>* retryAfter, const std::atomic<bool>* abort,
                                               int64_t* errorCode = nullptr);

// getMe until it succeeds, before polling: a refused token (401, 404) ends the
// process with one line and status 1; an unreachable Bot API is tried again
// with the poll back-off, saying so each time. False when stopped meanwhile.
bool CheckToken(Bot::State& s);

}  // namespace tessera::detail
