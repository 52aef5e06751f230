#include "tessera/delivery/outbox.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "tessera/delivery/merged_call.h"
#include "tessera/delivery/reply_hold.h"
#include "tessera/ops/metrics.h"
#include "utils/thread_name.h"

namespace tessera {
namespace {

std::string Seconds(std::chrono::milliseconds d) {
  const auto tenths = (d.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string Describe(const std::string& method, int64_t chat) { return method + " to chat " + std::to_string(chat); }

// How many stored replies a call sends (a merged message: its parts').
size_t StoreIdsOf(const OutgoingCall& call) {
  size_t n = call.storeId != 0 ? 1 : 0;
  for (const auto& part : call.parts) n += part.storeId != 0 ? 1 : 0;
  return n;
}

}  // namespace

Outbox::Outbox(const BotApi& api, PacingLimits limits, RetryPolicy retry, MendCall mend, Logger& logger)
    : api_(api),
      mend_(std::move(mend)),
      logger_(logger),
      capacity_(limits.chatCapacity),
      retry_(retry),
      pacer_(limits, PaceClock::now()) {
  for (size_t i = 0; i < kSendingThreads; ++i) {
    auto sender = std::make_unique<Sender>();
    sender->loop = api_.NewLoop();
    senders_.push_back(std::move(sender));
  }
  for (auto& sender : senders_) {
    sender->thread = std::thread([this, &s = *sender] {
      utils::NameThisThread("send");
      SenderLoop(s);
    });
  }
}

Outbox::~Outbox() { StopSenders(); }

utils::Status Outbox::Enqueue(int64_t chat, std::vector<OutgoingCall> calls) {
  const size_t n = calls.size();
  const std::shared_ptr<ReplyHold> hold = calls.empty() ? nullptr : calls.front().hold;
  {
    std::lock_guard lock(mu_);
    const auto now = PaceClock::now();
    if (!closed_ && pacer_.Push(chat, std::move(calls), now)) {
      if (hold) holds_.emplace_back(now + kReplyConfirmHold, hold);
      WakeSenderLocked();
      return utils::Ok();
    }
    stats_.dropped += n;
    if (closed_) return utils::Error("the outgoing queue is stopped");
  }
  return Refused(chat, n);
}

bool Outbox::TryEnqueue(int64_t chat, std::vector<OutgoingCall> calls) {
  const std::shared_ptr<ReplyHold> hold = calls.empty() ? nullptr : calls.front().hold;
  const bool stored = sendCheck_ && !calls.empty() && StoreIdsOf(calls.front()) > 0;
  std::lock_guard lock(mu_);
  const auto now = PaceClock::now();
  if (closed_ || !pacer_.Push(chat, std::move(calls), now)) return false;
  if (hold) holds_.emplace_back(now + kReplyConfirmHold, hold);
  // A stored call taken now would only wait for the check that runs: the
  // checker wakes the sending thread when that one ends, and the call goes
  // in the next.
  if (!stored || checking_ == 0) WakeSenderLocked();
  return true;
}

utils::Result<JsonMap> Outbox::EnqueueAndWait(int64_t chat, std::vector<OutgoingCall> calls) {
  if (calls.empty()) return {JsonMap::object(), utils::Ok()};
  std::unique_lock lock(mu_);
  const uint64_t id = nextWaiter_++;
  for (auto& c : calls) c.id = id;
  const size_t n = calls.size();
  if (closed_ || !pacer_.Push(chat, std::move(calls), PaceClock::now())) {
    stats_.dropped += n;
    const bool closed = closed_;
    lock.unlock();
    if (closed) return {{}, utils::Error("the outgoing queue is stopped")};
    return {{}, Refused(chat, n)};
  }
  waiters_[id].remaining = n;
  WakeSenderLocked();
  settled_.wait(lock, [&] { return waiters_.at(id).remaining == 0; });
  utils::Result<JsonMap> result = std::move(waiters_.at(id).result);
  waiters_.erase(id);
  return result;
}

utils::Status Outbox::Refused(int64_t chat, size_t n) {
  logger_.Error("outgoing queue of chat " + std::to_string(chat) + " is full (" + std::to_string(capacity_) +
                " waiting): " + std::to_string(n) + " new replies dropped");
  return utils::Error("outgoing queue of chat " + std::to_string(chat) + " is full");
}

bool Outbox::Idle() const {
  std::lock_guard lock(mu_);
  return pacer_.Waiting() == 0 && pacer_.InFlight() == 0;
}

void Outbox::WaitIdle() const {
  std::unique_lock lock(mu_);
  settled_.wait(lock, [&] { return pacer_.Waiting() == 0 && pacer_.InFlight() == 0; });
}

void Outbox::RegisterMetrics(MetricsRegistry& registry) const {
  const Outbox* self = this;
  registry.AddCounter("tessera_replies_sent_total", "Replies the Bot API accepted.",
                      [self] { return static_cast<double>(self->Stats().sent); });
  registry.AddCounter("tessera_replies_failed_total", "Replies that failed for good.",
                      [self] { return static_cast<double>(self->Stats().failed); });
  registry.AddCounter("tessera_replies_retried_total", "Reply attempts made again after a failure.",
                      [self] { return static_cast<double>(self->Stats().retried); });
  registry.AddCounter("tessera_replies_dropped_total", "Replies dropped without an attempt.",
                      [self] { return static_cast<double>(self->Stats().dropped); });
  registry.AddGauge("tessera_replies_waiting", "Replies waiting in the outgoing queue.",
                    [self] { return static_cast<double>(self->Stats().waiting); });
  // Replies per merged message: the second over the first.
  registry.AddCounter("tessera_replies_merged_messages_total", "Messages of several merged replies sent.",
                      [self] { return static_cast<double>(self->Stats().mergedMessages); });
  registry.AddCounter("tessera_replies_merged_total", "Replies sent inside merged messages.",
                      [self] { return static_cast<double>(self->Stats().mergedReplies); });
}

ReplyStats Outbox::Stats() const {
  std::lock_guard lock(mu_);
  ReplyStats s = stats_;
  s.waiting = pacer_.Waiting() + pacer_.InFlight();
  // Failing means replies wait and none gets through; an idle queue fails nothing.
  if (failingSince_ && s.waiting > 0) {
    s.failingFor = std::chrono::duration_cast<std::chrono::milliseconds>(PaceClock::now() - *failingSince_);
    s.lastFailure = lastFailure_;
  }
  return s;
}

void Outbox::NoteFailureLocked(PaceClock::time_point now, const std::string& message) {
  if (!failingSince_) failingSince_ = now;
  lastFailure_ = message;
}

void Outbox::WakeSenderLocked() {
  // One wake-up per wait: a loop's wake-up stays pending until it waits again.
  // A loop with no room takes the call itself once an answer frees some.
  for (auto& sender : senders_) {
    if (!sender->waits || !sender->room) continue;
    sender->waits = false;
    sender->loop->Wake();
    return;
  }
}

void Outbox::SetSendCheck(SendCheck check, std::function<void(int64_t chat, int64_t storeId)> fenced) {
  sendCheck_ = std::move(check);
  fencedHook_ = std::move(fenced);
}

void Outbox::WakeSendersLocked() {
  for (auto& sender : senders_) {
    if (!sender->waits) continue;
    sender->waits = false;
    sender->loop->Wake();
  }
}

void Outbox::SenderLoop(Sender& sender) {
  ApiLoop& loop = *sender.loop;
  std::vector<std::pair<int64_t, OutgoingCall>> ready;
  std::vector<std::shared_ptr<ReplyHold>> expired;
  for (;;) {
    auto now = PaceClock::now();
    PaceClock::time_point wake = now + kSenderTick;
    bool startChecker = false;
    {
      std::lock_guard lock(mu_);
      sender.waits = false;
      if (stopping_) break;
      expired = TakeExpiredHolds(now);
      // The checked calls first: they have held their chats' turns the longest.
      for (auto& c : cleared_) ready.push_back(std::move(c));
      cleared_.clear();
      bool toCheck = false;
      while (loop.InFlight() + ready.size() + checking_ < kCallsInFlightPerThread) {
        Pacer::Next next = pacer_.Take(now);
        if (!next.call) {
          if (next.wakeAt) wake = std::min(wake, *next.wakeAt);
          break;
        }
        // A stored call goes to the checking thread; this loop goes on meanwhile.
        if (sendCheck_ && StoreIdsOf(next.call->second) > 0) {  // read only once calls came: set before the first
          toCheck_.push_back(std::move(*next.call));
          ++checking_;
          toCheck = true;
          continue;
        }
        ready.push_back(std::move(*next.call));
      }
      if (toCheck) {
        if (!checkerRunning_) {
          checkerRunning_ = true;
          startChecker = true;
        } else {
          checkWake_.notify_one();
        }
      }
      if (!holds_.empty()) wake = std::min(wake, holds_.front().first);
      // Set under the lock that Enqueue takes, so a call queued from now on wakes the loop.
      sender.waits = ready.empty() && expired.empty();
      sender.room = loop.InFlight() + checking_ < kCallsInFlightPerThread;
    }
    if (startChecker) StartChecker();
    // Released outside the lock: a finished update may run its own callbacks.
    for (auto& h : expired) h->Release();
    expired.clear();
    for (auto& [chat, call] : ready) Begin(loop, chat, std::move(call));
    if (!ready.empty()) {
      ready.clear();
      // Sends the new requests at once; their answers come in the next waits.
      loop.Run(std::chrono::milliseconds(0));
      continue;
    }
    now = PaceClock::now();
    loop.Run(std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, PaceClock::duration::zero())));
  }
  // The stop: what is still in flight is given up.
  loop.AbortAll();
}

void Outbox::StartChecker() {
  std::lock_guard lock(checkerMu_);
  // The one that ended has said so under mu_ already: this join does not wait long.
  if (checker_.joinable()) checker_.join();
  checker_ = std::thread([this] {
    utils::NameThisThread("send-check");
    CheckerLoop();
  });
}

void Outbox::CheckerLoop() {
  std::vector<std::pair<int64_t, OutgoingCall>> wave;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!checkWake_.wait_for(lock, kStoredCheckIdleEnd,
                               [&] { return checkerStop_ || checkWanted_ || !toCheck_.empty(); }) ||
          checkerStop_) {
        // Idle (the next stored call starts another), or the stop.
        checkerRunning_ = false;
        return;
      }
      checkWanted_ = false;
      // Every wave that came while the last check ran goes in this one.
      size_t ids = 0;
      size_t n = 0;
      while (n < toCheck_.size() && (n == 0 || ids + StoreIdsOf(toCheck_[n].second) <= kStoredCheckMaxIds)) {
        ids += StoreIdsOf(toCheck_[n].second);
        ++n;
      }
      for (size_t i = 0; i < n; ++i) wave.push_back(std::move(toCheck_[i]));
      toCheck_.erase(toCheck_.begin(), toCheck_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (wave.empty()) {
      // Only ends of stored calls to pass on: no verdict to hand back.
      (void)sendCheck_({});
      continue;
    }
    CheckStored(wave);
    wave.clear();
  }
}

void Outbox::CheckStored(std::vector<std::pair<int64_t, OutgoingCall>>& wave) {
  std::vector<int64_t> ids;
  for (const auto& [chat, call] : wave) {
    if (call.storeId != 0) ids.push_back(call.storeId);
    for (const auto& part : call.parts) {
      if (part.storeId != 0) ids.push_back(part.storeId);
    }
  }
  // A database trip: no lock is held while it runs.
  auto [verdicts, err] = sendCheck_(ids);
  std::map<int64_t, send::SendVerdict> of(verdicts.begin(), verdicts.end());
  auto verdict = [&](int64_t id) {
    if (err || id == 0) return id == 0 ? send::SendVerdict::kSend : send::SendVerdict::kWait;
    auto it = of.find(id);
    return it == of.end() ? send::SendVerdict::kWait : it->second;
  };
  std::vector<std::pair<int64_t, int64_t>> fenced;
  const auto now = PaceClock::now();
  std::lock_guard lock(mu_);
  checking_ -= std::min(checking_, wave.size());
  for (auto& [chat, call] : wave) {
    bool wait = false;
    if (call.parts.empty()) {
      const send::SendVerdict v = verdict(call.storeId);
      if (v == send::SendVerdict::kSend) {
        cleared_.emplace_back(chat, std::move(call));
        continue;
      }
      if (v == send::SendVerdict::kDrop) {
        // Another instance's now: it ends here without a word of its own.
        fenced.emplace_back(chat, call.storeId);
        call.hold.reset();
        pacer_.Done(chat, now);
        Finish(call.id, ApiCall{});
        continue;
      }
      wait = true;
    } else {
      std::vector<OutgoingCall> kept;
      for (auto& part : call.parts) {
        const send::SendVerdict v = verdict(part.storeId);
        if (v == send::SendVerdict::kDrop) {
          fenced.emplace_back(chat, part.storeId);
          continue;
        }
        wait = wait || v == send::SendVerdict::kWait;
        kept.push_back(std::move(part));
      }
      if (kept.empty()) {
        call.parts.clear();
        call.hold.reset();
        pacer_.Done(chat, now);
        Finish(call.id, ApiCall{});
        continue;
      }
      if (kept.size() == 1) {
        call = std::move(kept.front());
      } else {
        const bool changed = kept.size() != call.parts.size();
        call.parts = std::move(kept);
        if (changed) Remerge(call, IsGroupChat(chat));
      }
    }
    if (!wait) {
      cleared_.emplace_back(chat, std::move(call));
      continue;
    }
    // Asked again a second later, in its place among its chat's stored replies.
    pacer_.RetryInStoreOrder(chat, std::move(call), now + kStoredCheckRetry, now);
  }
  if (fencedHook_) {
    for (const auto& [chat, id] : fenced) fencedHook_(chat, id);
  }
  // The calls cleared go out, and the chats dropped or put back are looked at again.
  WakeSendersLocked();
  if (pacer_.Waiting() == 0 && pacer_.InFlight() == 0) settled_.notify_all();
}

void Outbox::Begin(ApiLoop& loop, int64_t chat, OutgoingCall call) {
  call.attempts.Begin(PaceClock::now());
  // The call rides along in the callback; a shared_ptr, because std::function must be copyable.
  auto pending = std::make_shared<OutgoingCall>(std::move(call));
  auto settle = [this, chat, pending](ApiCall result) { Settle(chat, std::move(*pending), std::move(result)); };
  // Nobody waits on it: only its outcome is read, never its result.
  if (pending->id == 0) {
    loop.StartUnread(pending->method, pending->params, &abort_, std::move(settle));
  } else {
    loop.Start(pending->method, pending->params, &abort_, std::move(settle));
  }
}

void Outbox::Settle(int64_t chat, OutgoingCall call, ApiCall result) {
  const auto now = PaceClock::now();
  const auto elapsed = call.attempts.Elapsed(now);

  if (result.err && !call.mended && mend_ && mend_(chat, call, result)) {
    call.mended = true;
    std::lock_guard lock(mu_);
    ++stats_.retried;
    pacer_.Retry(chat, std::move(call), now, false, now);
    return;
  }

  const RetryDecision d = call.attempts.After(result, IsIdempotent(call.method), now, retry_);
  switch (d.action) {
    case RetryAction::kRateLimit:
    case RetryAction::kBackoff: {
      const bool rateLimit = d.action == RetryAction::kRateLimit;
      const std::string line =
          Describe(call.method, chat) + ": " + result.err->Message() + "; sending again in " + Seconds(d.wait);
      if (rateLimit) {
        logger_.Warn(line);
      } else {
        // The Bot API fails or cannot be reached: said at most every
        // kFailureLineEvery, with how many failed attempts the lines left out.
        uint64_t unsaid = 0;
        bool say = false;
        {
          std::lock_guard lock(mu_);
          NoteFailureLocked(now, result.err->Message());
          if (now - lastFailureLine_ >= kFailureLineEvery) {
            say = true;
            unsaid = failuresUnsaid_;
            failuresUnsaid_ = 0;
            lastFailureLine_ = now;
          } else {
            ++failuresUnsaid_;
          }
        }
        if (say) {
          logger_.Warn(line + (unsaid > 0 ? " (" + std::to_string(unsaid) + " more failed attempts since the last line)"
                                          : std::string()));
        } else {
          logger_.Debug(line);
        }
      }
      std::lock_guard lock(mu_);
      ++stats_.retried;
      pacer_.Retry(chat, std::move(call), now + d.wait, chat == 0, now);
      return;
    }
    case RetryAction::kGiveUp:
      logger_.Error(Describe(call.method, chat) + " given up after " + std::to_string(call.attempts.Made()) +
                    " attempts in " + Seconds(elapsed) + ": " + result.err->Message());
      break;
    case RetryAction::kUncertain:
      logger_.Error(Describe(call.method, chat) + ": " + result.err->Message() +
                    "; the request was sent but no answer came, so it is not sent again (it may have arrived)");
      break;
    case RetryAction::kDone:
      if (result.err) logger_.Error(*result.err);
      break;
  }
  // Sent or given up: the updates may finish (before the queue can look idle).
  const size_t replies = RepliesOf(call);
  const bool merged = !call.parts.empty();
  // Every stored reply this message covers ends with it: a merged message
  // reports each of its parts.
  // Most messages cover one stored reply: the first few ids need no vector.
  std::array<int64_t, 8> fewIds{};
  size_t few = 0;
  std::vector<int64_t> moreIds;
  const auto settles = [&](int64_t id) {
    if (few < fewIds.size()) {
      fewIds[few++] = id;
    } else {
      moreIds.push_back(id);
    }
  };
  if (call.settles) settles(call.storeId);
  for (const OutgoingCall& part : call.parts) {
    if (part.settles) settles(part.storeId);
  }
  call.hold.reset();
  call.parts.clear();
  std::unique_lock lock(mu_);
  if (result.err) {
    stats_.failed += replies;
    // A refusal of this one call (such as a text the Bot API will not take) says nothing of the Bot API.
    if (d.action == RetryAction::kGiveUp || d.action == RetryAction::kUncertain) {
      NoteFailureLocked(now, result.err->Message());
    }
  } else {
    failingSince_.reset();
    lastFailure_.clear();
    stats_.sent += replies;
    if (merged) {
      ++stats_.mergedMessages;
      stats_.mergedReplies += replies;
    }
  }
  pacer_.Done(chat, now);
  Finish(call.id, result);
  // The store's lock is taken after this one, never before it.
  if (settledHook_) {
    for (size_t i = 0; i < few; ++i) settledHook_(chat, fewIds[i]);
    for (int64_t id : moreIds) settledHook_(chat, id);
  }
  // The ends of stored calls ride on the next check (one with no calls when none is due).
  bool startChecker = false;
  if (sendCheck_ && few > 0) {
    checkWanted_ = true;
    if (!checkerRunning_) {
      checkerRunning_ = true;
      startChecker = true;
    } else {
      checkWake_.notify_one();
    }
  }
  if (pacer_.Waiting() == 0 && pacer_.InFlight() == 0) settled_.notify_all();
  lock.unlock();
  if (startChecker) StartChecker();
}

std::vector<std::shared_ptr<ReplyHold>> Outbox::TakeExpiredHolds(PaceClock::time_point now) {
  std::vector<std::shared_ptr<ReplyHold>> expired;
  while (!holds_.empty() && (holds_.front().first <= now || holds_.front().second.expired())) {
    if (auto h = holds_.front().second.lock()) expired.push_back(std::move(h));
    holds_.pop_front();
  }
  return expired;
}

void Outbox::Finish(uint64_t waiter, const ApiCall& result) {
  if (waiter == 0) return;
  auto it = waiters_.find(waiter);
  if (it == waiters_.end()) return;
  Waiter& w = it->second;
  if (!w.result.err) w.result = {result.result, result.err};
  if (w.remaining > 0) --w.remaining;
  settled_.notify_all();
}

void Outbox::Drain(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    settled_.wait_for(lock, limit, [&] { return pacer_.Waiting() == 0 && pacer_.InFlight() == 0; });
  }
  StopSenders();
}

void Outbox::StopSenders() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stopping_ = true;
    checkerStop_ = true;
    // Every loop, busy or not.
    for (auto& sender : senders_) sender->loop->Wake();
  }
  checkWake_.notify_all();
  abort_.store(true);
  for (auto& sender : senders_) {
    if (sender->thread.joinable()) sender->thread.join();
  }
  {
    // After the senders: none starts it again.
    std::lock_guard lock(checkerMu_);
    if (checker_.joinable()) checker_.join();
  }
  std::vector<OutgoingCall> left;
  {
    std::lock_guard lock(mu_);
    left = pacer_.TakeAll();
    // The stored calls that were being checked, or checked and not yet begun.
    for (auto* held : {&toCheck_, &cleared_}) {
      for (auto& [chat, call] : *held) left.push_back(std::move(call));
      held->clear();
    }
    checking_ = 0;
    stats_.dropped += left.size();
    ApiCall stopped;
    stopped.err = utils::Error("the outgoing queue stopped before this call was sent");
    for (const auto& c : left) Finish(c.id, stopped);
    settled_.notify_all();  // WaitIdle: nothing waits any more
  }
  if (!left.empty() && leftStored_) {
    logger_.Info(std::to_string(left.size()) + " replies still waiting at the stop stay stored for the next start");
  } else if (!left.empty()) {
    logger_.Error(std::to_string(left.size()) + " replies still waiting at the stop were dropped");
  }
}

}  // namespace tessera
