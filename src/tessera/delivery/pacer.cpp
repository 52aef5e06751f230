#include "tessera/delivery/pacer.h"

#include <algorithm>

#include "tessera/delivery/merged_call.h"

namespace tessera {
namespace {

// After this many chats first seen, idle chats whose buckets are full again are forgotten.
constexpr size_t kSweepEveryNewChats = 1024;

}  // namespace

TokenBucket::TokenBucket(double perSecond, double burst, PaceClock::time_point now)
    : perSecond_(perSecond), burst_(std::max(1.0, burst)), tokens_(std::max(1.0, burst)), last_(now) {}

void TokenBucket::Refill(PaceClock::time_point now) {
  if (now <= last_) return;
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + seconds * perSecond_);
  last_ = now;
}

PaceClock::time_point TokenBucket::NextToken(PaceClock::time_point now) {
  if (perSecond_ <= 0) return now;
  Refill(now);
  if (tokens_ >= 1) return now;
  const double seconds = (1 - tokens_) / perSecond_;
  // Rounded up, so that a wake-up at that time finds the token there.
  return now + std::chrono::ceil<PaceClock::duration>(std::chrono::duration<double>(seconds));
}

void TokenBucket::Take(PaceClock::time_point now) {
  if (perSecond_ <= 0) return;
  Refill(now);
  tokens_ -= 1;
}

bool TokenBucket::Full(PaceClock::time_point now) {
  if (perSecond_ <= 0) return true;
  Refill(now);
  return tokens_ >= burst_;
}

Pacer::Pacer(PacingLimits limits, PaceClock::time_point now)
    : limits_(limits), global_(limits.globalPerSecond, limits.burst, now) {}

Pacer::Chat& Pacer::ChatOf(int64_t chat, PaceClock::time_point now) {
  auto it = chats_.find(chat);
  if (it != chats_.end()) return it->second;
  if (++newChatsSinceSweep_ >= kSweepEveryNewChats) Sweep(now);
  // Made in its place: a moved deque would leave one behind to free.
  Chat& c = chats_.try_emplace(chat).first->second;
  c.tail = MergeTally(IsGroupChat(chat));
  c.bucket = TokenBucket(limits_.chatPerSecond, limits_.burst, now);
  if (IsGroupChat(chat)) c.groupBucket = TokenBucket(limits_.groupPerMinute / 60.0, limits_.burst, now);
  return c;
}

void Pacer::Sweep(PaceClock::time_point now) {
  newChatsSinceSweep_ = 0;
  for (auto it = chats_.begin(); it != chats_.end();) {
    Chat& c = it->second;
    const bool forgettable = c.state == State::kIdle && c.blockedUntil <= now && c.bucket.Full(now) &&
                             (!c.groupBucket || c.groupBucket->Full(now));
    it = forgettable ? chats_.erase(it) : std::next(it);
  }
}

namespace {

// The store id a call stands for in its chat's order: its own, or its first part's.
int64_t StoreOrderOf(const OutgoingCall& call) {
  if (call.storeId != 0) return call.storeId;
  for (const auto& part : call.parts) {
    if (part.storeId != 0) return part.storeId;
  }
  return 0;
}

}  // namespace

bool Pacer::Push(int64_t chat, std::vector<OutgoingCall> calls, PaceClock::time_point now) {
  if (calls.empty()) return true;
  Chat& c = ChatOf(chat, now);
  // A stored reply older than stored ones waiting (taken over from another
  // instance) goes before them: a chat's stored replies leave in id order.
  const int64_t order = StoreOrderOf(calls.back());
  if (order != 0 && !c.calls.empty() && StoreOrderOf(c.calls.back()) > order) {
    auto at = c.calls.begin();
    while (at != c.calls.end() && !(StoreOrderOf(*at) > order)) ++at;
    // Past the capacity too: the newer ones wait for it, so refusing it
    // would hold the chat for good.
    const size_t n = calls.size();
    c.calls.insert(at, std::make_move_iterator(calls.begin()), std::make_move_iterator(calls.end()));
    Recount(chat, c);
    waiting_ += n;
    if (c.state == State::kIdle) MakeReady(chat, c);
    return true;
  }
  MergeTally tail = c.tail;
  size_t messages = c.messages;
  for (const auto& call : calls) {
    if (tail.Add(ViewOf(call))) ++messages;
  }
  if (messages > limits_.chatCapacity) return false;
  c.tail = std::move(tail);
  c.messages = messages;
  for (auto& call : calls) c.calls.push_back(std::move(call));
  waiting_ += calls.size();
  if (c.state == State::kIdle) MakeReady(chat, c);
  return true;
}

void Pacer::MakeReady(int64_t chat, Chat& c) {
  c.state = State::kReady;
  ready_.push_back(chat);
}

Pacer::Next Pacer::Take(PaceClock::time_point now) {
  while (!timed_.empty() && timed_.top().at <= now) {
    const TimedEntry e = timed_.top();
    timed_.pop();
    auto it = chats_.find(e.chat);
    if (it == chats_.end() || it->second.state != State::kTimed || it->second.timedSeq != e.seq) continue;
    MakeReady(e.chat, it->second);
  }
  while (!ready_.empty()) {
    const PaceClock::time_point globalAt = std::max(globalBlockedUntil_, global_.NextToken(now));
    if (globalAt > now) return {std::nullopt, globalAt};
    const int64_t chat = ready_.front();
    ready_.pop_front();
    Chat& c = chats_.at(chat);
    PaceClock::time_point at = std::max(c.blockedUntil, c.bucket.NextToken(now));
    if (c.groupBucket) at = std::max(at, c.groupBucket->NextToken(now));
    if (at > now) {
      c.state = State::kTimed;
      c.timedSeq = ++seq_;
      timed_.push({at, chat, c.timedSeq});
      continue;
    }
    c.bucket.Take(now);
    if (c.groupBucket) c.groupBucket->Take(now);
    global_.Take(now);
    c.state = State::kInFlight;
    OutgoingCall call = TakeMessage(c.calls, IsGroupChat(chat));
    waiting_ -= RepliesOf(call);
    --c.messages;
    // Nothing waits behind it: the next call begins a message of its own.
    if (c.calls.empty()) Recount(chat, c);
    ++inFlight_;
    return {std::make_pair(chat, std::move(call)), std::nullopt};
  }
  // Skip stale entries, so that the wake-up time is a real one.
  while (!timed_.empty()) {
    const TimedEntry& e = timed_.top();
    auto it = chats_.find(e.chat);
    if (it != chats_.end() && it->second.state == State::kTimed && it->second.timedSeq == e.seq) {
      return {std::nullopt, e.at};
    }
    timed_.pop();
  }
  return {};
}

void Pacer::Forget(int64_t chat, Chat& c, PaceClock::time_point now) {
  if (c.blockedUntil <= now && c.bucket.Full(now) && (!c.groupBucket || c.groupBucket->Full(now))) {
    chats_.erase(chat);
  }
}

void Pacer::Done(int64_t chat, PaceClock::time_point now) {
  auto it = chats_.find(chat);
  if (it == chats_.end() || it->second.state != State::kInFlight) return;
  --inFlight_;
  Chat& c = it->second;
  if (!c.calls.empty()) {
    MakeReady(chat, c);
    return;
  }
  c.state = State::kIdle;
  Forget(chat, c, now);
}

void Pacer::Retry(int64_t chat, OutgoingCall call, PaceClock::time_point until, bool everyone,
                  PaceClock::time_point now) {
  auto it = chats_.find(chat);
  if (it == chats_.end() || it->second.state != State::kInFlight) return;
  --inFlight_;
  Chat& c = it->second;
  waiting_ += RepliesOf(call);
  c.calls.push_front(std::move(call));
  // What goes back may merge with what waits behind it.
  Recount(chat, c);
  if (everyone) {
    globalBlockedUntil_ = std::max(globalBlockedUntil_, until);
  } else {
    c.blockedUntil = std::max(c.blockedUntil, until);
  }
  (void)now;
  MakeReady(chat, c);
}

void Pacer::RetryInStoreOrder(int64_t chat, OutgoingCall call, PaceClock::time_point until, PaceClock::time_point now) {
  auto it = chats_.find(chat);
  if (it == chats_.end() || it->second.state != State::kInFlight) return;
  --inFlight_;
  Chat& c = it->second;
  waiting_ += RepliesOf(call);
  // A merged message goes back as its parts, each in its place: an older
  // reply that came meanwhile may belong between them.
  std::vector<OutgoingCall> back;
  if (call.parts.empty()) {
    back.push_back(std::move(call));
  } else {
    back = std::move(call.parts);
  }
  for (auto& one : back) {
    const int64_t order = StoreOrderOf(one);
    auto at = c.calls.begin();
    while (at != c.calls.end() && !(StoreOrderOf(*at) > order)) ++at;
    c.calls.insert(at, std::move(one));
  }
  Recount(chat, c);
  c.blockedUntil = std::max(c.blockedUntil, until);
  (void)now;
  MakeReady(chat, c);
}

void Pacer::Recount(int64_t chat, Chat& c) {
  c.tail = MergeTally(IsGroupChat(chat));
  c.messages = 0;
  for (const auto& call : c.calls) {
    if (c.tail.Add(ViewOf(call))) ++c.messages;
  }
}

size_t Pacer::MessagesWaiting(int64_t chat) const {
  auto it = chats_.find(chat);
  return it == chats_.end() ? 0 : it->second.messages;
}

std::vector<OutgoingCall> Pacer::TakeAll() {
  std::vector<OutgoingCall> all;
  for (auto& [id, c] : chats_) {
    for (auto& call : c.calls) {
      if (call.parts.empty()) {
        all.push_back(std::move(call));
        continue;
      }
      for (auto& part : call.parts) all.push_back(std::move(part));
    }
    c.calls.clear();
    Recount(id, c);
    if (c.state != State::kInFlight) c.state = State::kIdle;
  }
  ready_.clear();
  timed_ = {};
  waiting_ = 0;
  return all;
}

}  // namespace tessera
