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

#include "tessera/api/client.h"
#include "tessera/api/json.h"
#include "tessera/dispatch/executor.h"
#include "tessera/intake/inflight.h"
#include "tessera/intake/queue.h"
#include "tessera/runtime/bot.h"
#include "tessera/send/sending.h"

namespace tessera {

// Capacity of the update queue. It never overflows: only updates taken under
// the in-flight bound enter it, and the bound equals the capacity.
inline constexpr uint64_t kUpdateQueueCapacity = kMaxInFlight;
// How long taken updates may take to finish at an orderly stop (under
// systemd's default stop time-out of 30 s).
inline constexpr std::chrono::seconds kStopGrace{25};
// How long getUpdates may be held by the Bot API while no update waits.
inline constexpr int64_t kLongPollSeconds = 30;
// A long poll with no answer this long after its timeout is abandoned.
inline constexpr std::chrono::seconds kPollStallMargin{10};
// Deadline of the getUpdates that confirms the finished updates at the stop,
// and of the same call at a second stop signal.
inline constexpr std::chrono::seconds kConfirmDeadline{3};
inline constexpr std::chrono::seconds kForcedConfirmDeadline{1};
// Exit status after a second stop signal.
inline constexpr int kForcedStopStatus = 1;

// An update taken under the in-flight bound, waiting for the dispatcher.
struct TakenUpdate {
  tessera::Update update;
  std::shared_ptr<UpdateTicket> ticket;
};
struct Bot::State {
  // Configuration: written before Run, only read afterwards.
  bool debug = false;
  std::string errorTemplate = "%s";
  std::unique_ptr<tessera::Logger> logger;
  std::unique_ptr<tessera::Logger> requestLogger;  // absent unless UseRequestLogger
  std::vector<Plugin> plugins;
  std::vector<Middleware> middlewares;
  std::vector<std::string> prefixes;
  std::optional<DatabaseContext> dbContext;
  std::vector<std::string> updateTypes;
  CommandExecutor unknownCommand;  // empty: a prefix without a command word starts nothing
  std::unique_ptr<Client> client;
  std::chrono::milliseconds replyDrain{0};  // how long the orderly stop waits for waiting replies

  // Taken and unfinished updates; the offset of the next getUpdates.
  InFlight inflight{kMaxInFlight};
  Queue<TakenUpdate> updateQueue{kUpdateQueueCapacity};
  // Poller only.
  int consecutiveFailures = 0;
  int unreadableBodies = 0;                            // unreadable getUpdates answers in a row, in batches
  int unreadableSingles = 0;                           // the same, asking update by update
  int64_t singlesLeft = 0;                             // updates still to ask for one by one
  std::chrono::steady_clock::time_point lastPollAt{};  // when the last getUpdates was sent

  // Timings (tests shorten them before Run).
  int64_t longPollSeconds = kLongPollSeconds;
  std::chrono::milliseconds pollStallMargin = kPollStallMargin;
  std::chrono::milliseconds stopGrace = kStopGrace;

  // Observers, set before Run.
  std::function<void(bool ok)> pollObserver;
  std::function<void()> pollStartObserver;
  std::function<void(const std::string& word, std::chrono::nanoseconds elapsed)> commandObserver;
  std::optional<std::chrono::steady_clock::time_point> lastConflictLine;  // poller only: the 409 line

  std::unique_ptr<Executor> executor;
  // Every call goes out through it; made after the logger and the client, destroyed before them.
  std::unique_ptr<Sending> sending;

  // Idle tracking for WaitForIdle.
  std::mutex idleMu;
  std::condition_variable idleCv;
  bool dispatching = false;  // guarded by idleMu

  // Orderly stop: the poller stops first, then the dispatcher once the queue is drained.
  std::stop_source pollerStop;
  std::stop_source dispatcherStop;
  std::atomic<bool> abortPoll{false};     // aborts the in-flight getUpdates; set once stopping
  std::atomic<int64_t> stopStartedNs{0};  // steady clock at the first Stop, 0 before
  // Wakes the deadline watch of a Bot API call (CallWithin) at a stop.
  std::mutex callMu;
  std::condition_variable callCv;
  std::mutex pollWaitMu;
  std::condition_variable_any pollWaitCv;                   // never notified: woken by the stop token
  std::function<void(std::chrono::milliseconds)> pollWait;  // empty: wait interruptibly

  // Submit refuses once the dispatcher has stopped taking from the queue.
  std::mutex submitMu;
  bool submitClosed = false;  // guarded by submitMu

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

// One attempt of a call, given up after `limit` (and, with stopAborts, at a stop).
// rawBody, when given, receives the answer's body as it came.
ApiCall CallWithin(Bot::State& s, const std::string& method, const JsonMap& params, std::chrono::milliseconds limit,
                   bool stopAborts, std::string* rawBody = nullptr);

// Confirms every finished update with a getUpdates of timeout 0 under the deadline.
utils::Status ConfirmFinished(Bot::State& s, std::chrono::milliseconds deadline);

// getMe until it succeeds, before polling: a refused token (401, 404) ends the
// process with one line and status 1; an unreachable Bot API is tried again
// with the poll back-off, saying so each time. False when stopped meanwhile.
bool CheckToken(Bot::State& s);

}  // namespace tessera::detail
