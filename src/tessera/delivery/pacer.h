// The pacing of outgoing Bot API calls: a queue of waiting calls per chat,
// token buckets per chat, per group and for the whole bot, and blocks set by
// 429 answers. When a chat's turn comes, the text replies waiting for it go
// out merged into as few messages as they fit (merge.h); a chat's capacity
// counts those messages. A plain data structure driven with explicit times, so that
// tests step it with a clock of their own; the outgoing queue (outbox.h) puts
// a lock and the sending threads around it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/api/json.h"
#include "tessera/delivery/retry.h"
#include "tessera/shaping/merge.h"

namespace tessera {

using PaceClock = std::chrono::steady_clock;

// The Bot API's published limits, as the client keeps them. A rate of 0 or
// less means no limit of that kind.
struct PacingLimits {
  double chatPerSecond = 1;     // messages a second to one chat, sustained
  double groupPerMinute = 20;   // messages a minute to one group or supergroup
  double globalPerSecond = 30;  // messages a second in all
  double burst = 3;             // messages each bucket lets through at once
  size_t chatCapacity = 100;    // messages waiting for one chat (merged replies count once); more are refused
};

// A token bucket: `burst` tokens, refilled at `perSecond`; starts full.
class TokenBucket {
 public:
  TokenBucket() = default;
  TokenBucket(double perSecond, double burst, PaceClock::time_point now);
  // The first time at or after now at which a token is there.
  PaceClock::time_point NextToken(PaceClock::time_point now);
  void Take(PaceClock::time_point now);
  // Full again: forgetting it changes nothing.
  bool Full(PaceClock::time_point now);

 private:
  void Refill(PaceClock::time_point now);
  double perSecond_ = 0;  // <= 0: unlimited
  double burst_ = 1;
  double tokens_ = 1;
  PaceClock::time_point last_{};
};

// One call waiting in the outgoing queue.
class ReplyHold;  // reply_hold.h

struct OutgoingCall {
  std::string method;
  JsonMap params;
  uint64_t id = 0;  // the outbox's handle for the caller waiting on it (0: nobody)
  // Keeps the update that made the reply unfinished until the reply is sent,
  // given up or dropped (its destruction), or held long enough (the outbox).
  std::shared_ptr<ReplyHold> hold;
  // The player it answers, named when the reply is merged with others in a group.
  ReplyAuthor author;
  // Goes out as it stands, never merged (a piece of a split text, a merged message).
  bool alone = false;
  // A merged message: the calls it covers, in order; they end with it.
  std::vector<OutgoingCall> parts;
  Attempts attempts;    // retries after 429, 5xx and an unreachable Bot API
  bool mended = false;  // changed once by the queue's mend and sent again
  // With the durable queue: the stored reply this call sends, and whether it
  // is the reply's last part (its end is reported to the store then).
  int64_t storeId = 0;
  bool settles = false;
};

class Pacer {
 public:
  Pacer(PacingLimits limits, PaceClock::time_point now);

  // Appends the calls to chat's queue, all or none: false when the messages
  // they add do not fit into its capacity (overflow policy: the new calls are
  // refused, those waiting keep their place and order). A call that merges
  // into a message already waiting adds none. A stored reply older than
  // stored ones waiting goes before them, even past the capacity.
  bool Push(int64_t chat, std::vector<OutgoingCall> calls, PaceClock::time_point now);

  struct Next {
    std::optional<std::pair<int64_t, OutgoingCall>> call;  // to send now; its chat is in flight
    std::optional<PaceClock::time_point> wakeAt;           // nothing now: the earliest time something may be
  };
  // The next message whose chat, group and the whole bot allow it now: the
  // front call, or the calls merged with it. A chat has one call in flight
  // at a time, so its calls leave in order.
  Next Take(PaceClock::time_point now);
  // The call taken from chat has ended (sent, or given up).
  void Done(int64_t chat, PaceClock::time_point now);
  // The call taken from chat goes back to the front of its queue, not to be
  // sent before `until`; with `everyone`, nothing at all is sent before then.
  void Retry(int64_t chat, OutgoingCall call, PaceClock::time_point until, bool everyone, PaceClock::time_point now);
  // The same for a stored call that must wait for an older stored reply of
  // its chat: it goes back in store id order (before the first waiting call
  // with a higher id; a merged message as its parts, each in its place), so
  // that an older reply that came later (taken over from another instance,
  // or committed later) goes out first.
  void RetryInStoreOrder(int64_t chat, OutgoingCall call, PaceClock::time_point until, PaceClock::time_point now);

  // Replies waiting (each part of a merged message sent again counts) and calls in flight.
  size_t Waiting() const { return waiting_; }
  size_t InFlight() const { return inFlight_; }
  // Messages waiting for chat, as its capacity counts them.
  size_t MessagesWaiting(int64_t chat) const;
  // Removes and returns every waiting call, merged messages taken apart (the stop).
  std::vector<OutgoingCall> TakeAll();

 private:
  enum class State { kIdle, kReady, kTimed, kInFlight };
  struct Chat {
    std::deque<OutgoingCall> calls;
    size_t messages = 0;  // what calls become, merged
    MergeTally tail;      // the last of them, which a new call may join
    State state = State::kIdle;
    TokenBucket bucket;
    std::optional<TokenBucket> groupBucket;
    PaceClock::time_point blockedUntil{};
    uint64_t timedSeq = 0;  // matches the one live entry of timed_
  };
  struct TimedEntry {
    PaceClock::time_point at;
    int64_t chat;
    uint64_t seq;
    bool operator>(const TimedEntry& o) const { return at > o.at; }
  };

  Chat& ChatOf(int64_t chat, PaceClock::time_point now);
  void MakeReady(int64_t chat, Chat& c);
  void Forget(int64_t chat, Chat& c, PaceClock::time_point now);
  void Sweep(PaceClock::time_point now);
  // Counts calls' messages again from the first (after calls went back to the front).
  static void Recount(int64_t chat, Chat& c);

  PacingLimits limits_;
  std::unordered_map<int64_t, Chat> chats_;
  std::deque<int64_t> ready_;
  std::priority_queue<TimedEntry, std::vector<TimedEntry>, std::greater<TimedEntry>> timed_;
  uint64_t seq_ = 0;
  TokenBucket global_;
  PaceClock::time_point globalBlockedUntil_{};
  size_t waiting_ = 0;
  size_t inFlight_ = 0;
  size_t newChatsSinceSweep_ = 0;
};

// Groups, supergroups and channels have negative chat ids.
inline bool IsGroupChat(int64_t chat) { return chat < 0; }

}  // namespace tessera
