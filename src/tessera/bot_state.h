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

#include "tessera/bot.h"
#include "tessera/executor.h"
#include "tessera/http.h"
#include "tessera/json.h"
#include "tessera/queue.h"

namespace tessera {

// Capacity of the update queue; overflow policy: refuse (the poller asks again).
inline constexpr uint64_t kUpdateQueueCapacity = 256;
// How long running tasks may go on at an orderly stop.
inline constexpr std::chrono::seconds kStopGrace{10};
// How long getUpdates may be held by the Bot API while no update waits.
inline constexpr int64_t kLongPollSeconds = 30;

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

  // Written by the poller alone; read by tests and the orderly stop.
  std::atomic<int64_t> updateOffset{0};
  int consecutiveFailures = 0;  // poller only
  Queue<tessera::Update> updateQueue{kUpdateQueueCapacity};

  std::unique_ptr<Executor> executor;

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

// One Bot API call with what the poller needs beyond request's result.
struct ApiCall {
  JsonMap result;
  utils::Status err;
  std::optional<int64_t> retryAfter;  // parameters.retry_after of an ok:false answer
};

ApiCall CallApi(Bot::State& s, const std::string& method, const JsonMap& params, const std::atomic<bool>* abort);

// One getUpdates with the given timeout; queues what it receives.
utils::Result<std::vector<Update>> PollUpdates(Bot::State& s, int64_t timeoutSeconds,
                                               std::optional<int64_t>* retryAfter, const std::atomic<bool>* abort);

}  // namespace tessera::detail
