// The pacing of outgoing calls, stepped with a clock of the test's own: the
// rates each chat, group and the whole bot see, order per chat, one waiting
// chat not holding back the others, 429 blocks, the queue's capacity, and the
// text replies waiting for a chat's turn merged into one message.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "tessera/delivery/merged_call.h"
#include "tessera/delivery/pacer.h"

namespace {

using namespace std::chrono_literals;
using tessera::OutgoingCall;
using tessera::PaceClock;
using tessera::Pacer;
using tessera::PacingLimits;

const PaceClock::time_point kStart{std::chrono::hours(1000)};

std::vector<OutgoingCall> Calls(int n, uint64_t firstId) {
  std::vector<OutgoingCall> calls(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) calls[static_cast<size_t>(i)].id = firstId + static_cast<uint64_t>(i);
  return calls;
}

struct Sent {
  int64_t chat;
  uint64_t id;
  PaceClock::duration at;  // since kStart
};

// Sends everything, each call answered at once, jumping the clock to each wake-up.
std::vector<Sent> RunAll(Pacer& pacer, PaceClock::time_point& now) {
  std::vector<Sent> sent;
  for (int guard = 0; guard < 100000; ++guard) {
    Pacer::Next next = pacer.Take(now);
    if (next.call) {
      sent.push_back({next.call->first, next.call->second.id, now - kStart});
      pacer.Done(next.call->first, now);
      continue;
    }
    if (!next.wakeAt) break;
    EXPECT_GT(*next.wakeAt, now);
    now = *next.wakeAt;
  }
  return sent;
}

// The most sends inside any window of the given length, per chat (or all when chat is absent).
size_t MostInWindow(const std::vector<Sent>& sent, PaceClock::duration window, std::optional<int64_t> chat) {
  std::vector<PaceClock::duration> times;
  for (const auto& s : sent) {
    if (!chat || s.chat == *chat) times.push_back(s.at);
  }
  size_t best = 0, from = 0;
  for (size_t to = 0; to < times.size(); ++to) {
    while (times[to] - times[from] >= window) ++from;
    best = std::max(best, to - from + 1);
  }
  return best;
}

TEST(PacerTest, RatesStayWithinEachLimitAndOrderHolds) {
  PacingLimits limits;  // 1/s per chat, 20/min per group, 30/s in all, bursts of 3
  PaceClock::time_point now = kStart;
  Pacer pacer(limits, now);
  ASSERT_TRUE(pacer.Push(1, Calls(10, 100), now));   // a private chat
  ASSERT_TRUE(pacer.Push(-5, Calls(30, 200), now));  // a group
  for (int64_t chat = 10; chat < 60; ++chat) ASSERT_TRUE(pacer.Push(chat, Calls(3, 1000 + chat * 10), now));
  const auto sent = RunAll(pacer, now);
  ASSERT_EQ(sent.size(), 10u + 30u + 150u);
  EXPECT_EQ(pacer.Waiting(), 0u);

  std::map<int64_t, uint64_t> last;
  for (const auto& s : sent) {
    EXPECT_GT(s.id, last[s.chat]) << "chat " << s.chat;
    last[s.chat] = s.id;
  }
  for (int64_t chat : {int64_t{1}, int64_t{-5}, int64_t{10}}) {
    SCOPED_TRACE(chat);
    EXPECT_LE(MostInWindow(sent, 1s, chat), 3u + 1u);
  }
  EXPECT_LE(MostInWindow(sent, 60s, -5), 3u + 20u);
  EXPECT_LE(MostInWindow(sent, 1s, std::nullopt), 3u + 30u);
}

TEST(PacerTest, NoSlowerThanTheLimitsNeed) {
  // Alone, a chat's ten calls leave as a burst of 3 and then one a second.
  PaceClock::time_point now = kStart;
  Pacer pacer(PacingLimits{}, now);
  ASSERT_TRUE(pacer.Push(1, Calls(10, 1), now));
  const auto sent = RunAll(pacer, now);
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[2].at, 0s);
  EXPECT_GE(sent[9].at, 7s);
  EXPECT_LE(sent[9].at, 7s + 1ms);
}

TEST(PacerTest, AWaitingChatDoesNotHoldBackOthers) {
  PaceClock::time_point now = kStart;
  Pacer pacer(PacingLimits{}, now);
  ASSERT_TRUE(pacer.Push(1, Calls(5, 1), now));
  for (int i = 0; i < 3; ++i) {  // chat 1's burst
    auto next = pacer.Take(now);
    ASSERT_TRUE(next.call);
    pacer.Done(1, now);
  }
  now += 100ms;                        // the bot's bucket has refilled, chat 1's has not
  EXPECT_FALSE(pacer.Take(now).call);  // chat 1 waits for its pace
  ASSERT_TRUE(pacer.Push(2, Calls(1, 50), now));
  auto next = pacer.Take(now);
  ASSERT_TRUE(next.call);
  EXPECT_EQ(next.call->first, 2);
}

TEST(PacerTest, OneCallInFlightPerChat) {
  PacingLimits unlimited{.chatPerSecond = 0, .groupPerMinute = 0, .globalPerSecond = 0};
  PaceClock::time_point now = kStart;
  Pacer pacer(unlimited, now);
  ASSERT_TRUE(pacer.Push(7, Calls(2, 1), now));
  ASSERT_TRUE(pacer.Take(now).call);
  EXPECT_FALSE(pacer.Take(now).call) << "the second call of a chat waits for the first";
  pacer.Done(7, now);
  auto next = pacer.Take(now);
  ASSERT_TRUE(next.call);
  EXPECT_EQ(next.call->second.id, 2u);
}

TEST(PacerTest, RetryBlocksOnlyItsChatAndKeepsTheCallFirst) {
  PacingLimits unlimited{.chatPerSecond = 0, .groupPerMinute = 0, .globalPerSecond = 0};
  PaceClock::time_point now = kStart;
  Pacer pacer(unlimited, now);
  ASSERT_TRUE(pacer.Push(1, Calls(2, 1), now));
  auto first = pacer.Take(now);
  ASSERT_TRUE(first.call);
  pacer.Retry(1, std::move(first.call->second), now + 3s, false, now);
  ASSERT_TRUE(pacer.Push(2, Calls(1, 9), now));
  auto other = pacer.Take(now);
  ASSERT_TRUE(other.call);
  EXPECT_EQ(other.call->first, 2);
  pacer.Done(2, now);
  auto none = pacer.Take(now);
  EXPECT_FALSE(none.call);
  ASSERT_TRUE(none.wakeAt);
  EXPECT_EQ(*none.wakeAt, now + 3s);
  auto again = pacer.Take(now + 3s);
  ASSERT_TRUE(again.call);
  EXPECT_EQ(again.call->second.id, 1u) << "the retried call keeps its place";

  // A block for everyone stops every chat.
  pacer.Retry(1, std::move(again.call->second), now + 5s, true, now + 3s);
  ASSERT_TRUE(pacer.Push(3, Calls(1, 20), now + 3s));
  EXPECT_FALSE(pacer.Take(now + 4s).call);
  EXPECT_TRUE(pacer.Take(now + 5s).call);
}

TEST(PacerTest, AFullChatQueueRefusesTheNewCallsAndKeepsTheOld) {
  PacingLimits limits;
  limits.chatCapacity = 4;
  PaceClock::time_point now = kStart;
  Pacer pacer(limits, now);
  ASSERT_TRUE(pacer.Push(1, Calls(3, 1), now));
  EXPECT_FALSE(pacer.Push(1, Calls(2, 10), now)) << "all or none";
  EXPECT_TRUE(pacer.Push(1, Calls(1, 20), now));
  EXPECT_TRUE(pacer.Push(2, Calls(4, 30), now)) << "the capacity is per chat";
  EXPECT_EQ(pacer.Waiting(), 8u);
  std::vector<uint64_t> ids;
  for (const auto& s : RunAll(pacer, now)) {
    if (s.chat == 1) ids.push_back(s.id);
  }
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 20}));
}

// A Markdown text reply to chat from player.
OutgoingCall Reply(int64_t chat, const std::string& text, int64_t player = 7) {
  OutgoingCall c;
  c.method = "sendMessage";
  c.params = {{"chat_id", chat}, {"text", text}, {"parse_mode", "Markdown"}};
  c.author = {player, "P" + std::to_string(player)};
  return c;
}

std::vector<OutgoingCall> Replies(int64_t chat, int n, size_t length, int64_t firstPlayer = 1) {
  std::vector<OutgoingCall> calls;
  for (int i = 0; i < n; ++i) calls.push_back(Reply(chat, std::string(length, 'x'), firstPlayer + i));
  return calls;
}

TEST(PacerTest, WhatWaitsForAChatsTurnGoesOutMerged) {
  PaceClock::time_point now = kStart;
  Pacer pacer(PacingLimits{}, now);
  ASSERT_TRUE(pacer.Push(-5, Replies(-5, 1, 10), now));
  auto first = pacer.Take(now);
  ASSERT_TRUE(first.call);
  EXPECT_TRUE(first.call->second.parts.empty()) << "alone, as it was made";
  EXPECT_EQ(first.call->second.params["text"], std::string(10, 'x'));
  // While it is in flight, three more wait, then a photo, then two more.
  ASSERT_TRUE(pacer.Push(-5, Replies(-5, 3, 10, 100), now));
  OutgoingCall photo;
  photo.method = "sendPhoto";
  photo.params = {{"chat_id", -5}, {"photo", "AgAD"}, {"caption", "c"}, {"parse_mode", "Markdown"}};
  ASSERT_TRUE(pacer.Push(-5, {photo}, now));
  ASSERT_TRUE(pacer.Push(-5, Replies(-5, 2, 10, 200), now));
  EXPECT_EQ(pacer.MessagesWaiting(-5), 3u);
  EXPECT_EQ(pacer.Waiting(), 6u);
  pacer.Done(-5, now);

  std::vector<std::string> sent;
  for (int guard = 0; guard < 100 && pacer.Waiting() > 0; ++guard) {
    auto next = pacer.Take(now);
    if (!next.call) {
      ASSERT_TRUE(next.wakeAt);
      now = *next.wakeAt;
      continue;
    }
    const OutgoingCall& c = next.call->second;
    sent.push_back(c.method + " " + c.params.value(c.method == "sendPhoto" ? "caption" : "text", std::string()) +
                   " parts " + std::to_string(c.parts.size()));
    pacer.Done(-5, now);
  }
  const std::string x(10, 'x');
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "sendMessage [P100](tg://user?id=100): " + x + "\n\n[P101](tg://user?id=101): " + x +
                          "\n\n[P102](tg://user?id=102): " + x + " parts 3",
                      "sendPhoto c parts 0",
                      "sendMessage [P200](tg://user?id=200): " + x + "\n\n[P201](tg://user?id=201): " + x + " parts 2",
                  }));
}

// Stored replies leave their chat in store id order: one committed (or
// taken over) later than newer ones goes before them, also past the
// capacity; and a merged message that must wait for an older one goes back
// as its parts, so that the older one takes its place between them.
TEST(PacerTest, StoredRepliesLeaveInStoreOrder) {
  PacingLimits limits;
  limits.chatCapacity = 1;
  PaceClock::time_point now = kStart;
  Pacer pacer(limits, now);
  auto stored = [](int64_t id) {
    OutgoingCall c = Reply(-6, "r" + std::to_string(id), id);
    c.storeId = id;
    c.settles = true;
    return c;
  };
  ASSERT_TRUE(pacer.Push(-6, {stored(10)}, now));
  auto inFlight = pacer.Take(now);
  ASSERT_TRUE(inFlight.call);
  for (int64_t id : {20, 40, 50}) ASSERT_TRUE(pacer.Push(-6, {stored(id)}, now)) << id;
  EXPECT_FALSE(pacer.Push(-6, {OutgoingCall{}}, now)) << "full: an unstored call is refused";
  pacer.Done(-6, now);
  auto merged = pacer.Take(now);
  ASSERT_TRUE(merged.call);
  ASSERT_EQ(merged.call->second.parts.size(), 3u);
  // Meanwhile 30 is committed: the merged message waits for it, as its parts.
  ASSERT_TRUE(pacer.Push(-6, {stored(30)}, now));
  pacer.RetryInStoreOrder(-6, std::move(merged.call->second), now, now);
  std::vector<int64_t> order;
  for (int guard = 0; guard < 100 && pacer.Waiting() > 0; ++guard) {
    auto next = pacer.Take(now);
    if (!next.call) {
      ASSERT_TRUE(next.wakeAt);
      now = *next.wakeAt;
      continue;
    }
    if (next.call->second.parts.empty()) order.push_back(next.call->second.storeId);
    for (const auto& p : next.call->second.parts) order.push_back(p.storeId);
    pacer.Done(-6, now);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{20, 30, 40, 50}));
}

TEST(PacerTest, TheCapacityCountsMessagesNotReplies) {
  PacingLimits limits;
  limits.chatCapacity = 2;
  PaceClock::time_point now = kStart;
  Pacer pacer(limits, now);
  // Short replies: hundreds fit into two messages; a long one needs one of its own.
  ASSERT_TRUE(pacer.Push(-5, Replies(-5, 100, 20), now));
  EXPECT_EQ(pacer.MessagesWaiting(-5), 1u);
  ASSERT_TRUE(pacer.Push(-5, Replies(-5, 60, 20, 200), now));
  EXPECT_EQ(pacer.MessagesWaiting(-5), 2u);
  EXPECT_FALSE(pacer.Push(-5, Replies(-5, 1, 4000, 900), now)) << "a third message does not fit";
  EXPECT_EQ(pacer.Waiting(), 160u);
  // Taking the first message frees its place; the tally of the rest holds.
  auto next = pacer.Take(now);
  ASSERT_TRUE(next.call);
  const size_t first = next.call->second.parts.size();
  EXPECT_GT(first, 100u);
  EXPECT_EQ(pacer.Waiting(), 160u - first);
  EXPECT_EQ(pacer.MessagesWaiting(-5), 1u);
  ASSERT_TRUE(pacer.Push(-5, Replies(-5, 1, 4000, 900), now));
  EXPECT_EQ(pacer.MessagesWaiting(-5), 2u);

  // Sent again after a 429, the merged message takes its place back, first.
  pacer.Retry(-5, std::move(next.call->second), now + 1s, false, now);
  EXPECT_EQ(pacer.MessagesWaiting(-5), 3u);
  EXPECT_EQ(pacer.Waiting(), 161u);
  auto again = pacer.Take(now + 1s);
  ASSERT_TRUE(again.call);
  EXPECT_EQ(again.call->second.parts.size(), first);

  // The stop hands back every reply, merged ones taken apart.
  pacer.Done(-5, now + 1s);
  auto rest = pacer.Take(now + 2s);
  ASSERT_TRUE(rest.call);
  pacer.Retry(-5, std::move(rest.call->second), now + 3s, false, now + 2s);
  EXPECT_EQ(pacer.TakeAll().size(), 161u - first);
  EXPECT_EQ(pacer.MessagesWaiting(-5), 0u);
}

}  // namespace
