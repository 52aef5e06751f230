// The outgoing queue around the Bot API (any BotApi): every reply waits here
// for its chat's turn under the pacing limits, is sent by the sending thread
// (many calls in flight on an ApiLoop of its own),
// and is sent again when the Bot API asks for it (429) or cannot be reached.
// It knows calls, not replies: what a refused call may become (the plain-text
// resend of a reply) is its owner's mend.
// A chat waiting never holds back the others; replies to one chat keep their
// order (one in flight per chat); the text replies that wait for a chat's
// turn go out merged (merge.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tessera/api/api_call.h"
#include "tessera/api/bot_api.h"
#include "tessera/delivery/pacer.h"
#include "tessera/delivery/reply_stats.h"
#include "tessera/delivery/send_verdict.h"
#include "tessera/ops/logger.h"
#include "utils/error.h"

namespace tessera {

class MetricsRegistry;

// Sending threads, and the calls each has in flight at once (each to another
// chat). One is enough: the pacing limits (30 messages a second in all) keep
// far fewer calls in flight than one loop carries.
inline constexpr size_t kSendingThreads = 1;
inline constexpr size_t kCallsInFlightPerThread = 32;
// A stored call that may not go out yet is asked about again this much later.
inline constexpr std::chrono::milliseconds kStoredCheckRetry{1000};
// The check asks about at most this many store ids at once; more waiting go
// in the next check.
inline constexpr size_t kStoredCheckMaxIds = 500;
// The checking thread ends after this long without a call to check, and
// starts again with the next.
inline constexpr std::chrono::milliseconds kStoredCheckIdleEnd{1000};
// A failing Bot API (5xx, no connection) is logged at most this often.
inline constexpr std::chrono::seconds kFailureLineEvery{10};
// Each sending thread looks at its timers at least this often.
inline constexpr std::chrono::milliseconds kSenderTick{1000};

// Given a call the Bot API refused, may change it to be sent once more at
// once (true), or leave it to the retry policy (false). Runs on a sending
// thread; a call is mended at most once.
using MendCall = std::function<bool(int64_t chat, OutgoingCall& call, const ApiCall& result)>;

// How long a queued reply keeps its update unconfirmed at most: a crash
// within it delivers the update again; a reply that waits longer for its
// chat's turn lets the update finish, so that a slow chat never holds back
// the bot's intake.
inline constexpr std::chrono::milliseconds kReplyConfirmHold{2000};

class Outbox {
 public:
  // Each sending thread has a loop of api's own (BotApi::NewLoop); mend may be empty.
  Outbox(const BotApi& api, PacingLimits limits, RetryPolicy retry, MendCall mend, Logger& logger);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues the calls to chat, in order, all or none. A full chat queue (its
  // capacity counts messages, as merged) refuses them: they are counted as
  // dropped, a line says how many, and an error is returned.
  utils::Status Enqueue(int64_t chat, std::vector<OutgoingCall> calls);
  // The same, but a refusal is only reported (false): nothing is counted or
  // logged, as the caller keeps the calls (a stored reply waits in the store).
  bool TryEnqueue(int64_t chat, std::vector<OutgoingCall> calls);
  // Queues the calls and waits until each has been sent or given up; the
  // result of the last one, or the first failure.
  utils::Result<JsonMap> EnqueueAndWait(int64_t chat, std::vector<OutgoingCall> calls);

  // Called (on a sending thread) when a call marked `settles` is done: sent,
  // or given up for good. Set before the first call.
  void SetSettledHook(std::function<void(int64_t chat, int64_t storeId)> hook) { settledHook_ = std::move(hook); }
  // Asked just before the calls go out about the store ids they send (a
  // merged message: each part's): kSend goes out, kWait goes back to the
  // front of its chat to be asked again a second later, kDrop is left
  // (another instance sends it) and reported through fenced. An error counts
  // as kWait for all. It runs on a checking thread of its own, never on a
  // sending thread: the calls of the waves that come while one check runs go
  // together in the next, and the verdicts go back to the sending thread,
  // which goes on with the other calls meanwhile. Once stored calls have
  // ended (after the settled hook), a check follows even with no call to ask
  // about (an empty list), so that the check's owner may remove them with it.
  // Set before the first call.
  using SendCheck = std::function<utils::Result<std::vector<std::pair<int64_t, send::SendVerdict>>>(
      const std::vector<int64_t>& storeIds)>;
  void SetSendCheck(SendCheck check, std::function<void(int64_t chat, int64_t storeId)> fenced);
  // The calls left at the stop stay stored and go out on the next start.
  void SetLeftCallsStored(bool stored) { leftStored_ = stored; }
  // Replaces the retry policy; before the first call.
  void SetRetryPolicy(RetryPolicy retry) { retry_ = retry; }

  // Nothing waiting and nothing in flight.
  bool Idle() const;
  // Blocks until Idle.
  void WaitIdle() const;
  ReplyStats Stats() const;
  // The reply counters of /metrics, read from Stats at each scrape.
  void RegisterMetrics(MetricsRegistry& registry) const;
  // The orderly stop: waits at most `limit` for the queue to empty, then stops
  // the senders (a call still in flight is given up); calls still waiting are
  // dropped, with one line saying how many.
  // Later calls are refused.
  void Drain(std::chrono::milliseconds limit);

 private:
  struct Waiter {
    size_t remaining = 0;
    utils::Result<JsonMap> result;
  };

  struct Sender {
    std::unique_ptr<ApiLoop> loop;  // used by its thread alone, but for Wake
    bool waits = false;             // guarded by mu_: waits in its loop, to be woken
    bool room = false;              // guarded by mu_: while it waits, it could take another call
    std::thread thread;
  };

  void SenderLoop(Sender& sender);
  // The checking thread: asks sendCheck_ about the calls waiting for it.
  void CheckerLoop();
  // Asks sendCheck_ about the stored calls of wave and applies the verdicts:
  // those that may go out join cleared_ for a sending thread, the others go
  // back to their chat or are dropped; without the lock.
  void CheckStored(std::vector<std::pair<int64_t, OutgoingCall>>& wave);
  // Wakes every waiting sending thread (checked calls came); with mu_ held.
  void WakeSendersLocked();
  // Starts the checking thread once it has ended (or never ran); without mu_.
  void StartChecker();
  // Begins one attempt on sender's loop; on its thread, without the lock.
  void Begin(ApiLoop& loop, int64_t chat, OutgoingCall call);
  // Applies one attempt's outcome; on a sending thread, without the lock.
  void Settle(int64_t chat, OutgoingCall call, ApiCall result);
  // Wakes one waiting sending thread that has room for another call; with mu_ held.
  void WakeSenderLocked();
  void Finish(uint64_t waiter, const ApiCall& result);  // with mu_ held
  // A reply's attempt failed (5xx, no connection, given up); with mu_ held.
  void NoteFailureLocked(PaceClock::time_point now, const std::string& message);
  utils::Status Refused(int64_t chat, size_t n);  // logs and describes a full chat queue
  void StopSenders();
  // Holds that have been kept kReplyConfirmHold, taken out of holds_; with mu_ held.
  std::vector<std::shared_ptr<ReplyHold>> TakeExpiredHolds(PaceClock::time_point now);

  const BotApi& api_;
  const MendCall mend_;
  Logger& logger_;
  const size_t capacity_;
  RetryPolicy retry_;                                  // set before use, then only read
  std::function<void(int64_t, int64_t)> settledHook_;  // set before use, then only read
  SendCheck sendCheck_;                                // set before use, then only read
  std::function<void(int64_t, int64_t)> fencedHook_;   // set before use, then only read
  bool leftStored_ = false;                            // set before use, then only read

  mutable std::mutex mu_;
  mutable std::condition_variable settled_;            // a waited-for call ended, or the queue went idle
  Pacer pacer_;                                        // guarded by mu_
  ReplyStats stats_;                                   // guarded by mu_ (waiting read from pacer_)
  std::optional<PaceClock::time_point> failingSince_;  // guarded by mu_: first failure since the last success
  std::string lastFailure_;                            // guarded by mu_
  PaceClock::time_point lastFailureLine_{};            // guarded by mu_
  uint64_t failuresUnsaid_ = 0;                        // guarded by mu_
  std::map<uint64_t, Waiter> waiters_;                 // guarded by mu_
  uint64_t nextWaiter_ = 1;                            // guarded by mu_
  // Holds of queued replies in the order they were taken, with when they lapse.
  std::deque<std::pair<PaceClock::time_point, std::weak_ptr<ReplyHold>>> holds_;  // guarded by mu_
  bool stopping_ = false;                                                         // guarded by mu_
  bool closed_ = false;                                                           // guarded by mu_: refuses new calls
  std::vector<std::unique_ptr<Sender>> senders_;                                  // made by the constructor, then fixed
  // Stored calls taken for sending that wait for the check, and those that
  // passed it and wait for a sending thread; both hold their chat's turn.
  std::vector<std::pair<int64_t, OutgoingCall>> toCheck_;  // guarded by mu_
  std::vector<std::pair<int64_t, OutgoingCall>> cleared_;  // guarded by mu_
  size_t checking_ = 0;                                    // guarded by mu_: calls in toCheck_ or in the running check
  bool checkerRunning_ = false;                            // guarded by mu_: the checking thread runs (or starts)
  bool checkWanted_ = false;                               // guarded by mu_: stored calls ended since the last check
  bool checkerStop_ = false;                               // guarded by mu_
  std::condition_variable checkWake_;
  std::mutex checkerMu_;  // taken after mu_ is released: guards checker_ (started by a sending thread)
  std::thread checker_;   // guarded by checkerMu_
  // Set at the stop once the drain is over: calls still in flight are given up.
  std::atomic<bool> abort_{false};
};

}  // namespace tessera
