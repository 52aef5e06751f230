// The shared look-up of handled marks: callers that arrive while one runs go
// together in the next, each gets the handled ones among its own ids, and a
// failed look-up answers none to everyone it served without leaving anyone stuck.
#include "tessera/intake/handled_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/held_lookup.h"

namespace {

using testsupport::Eventually;
using testsupport::HeldLookup;
using Ids = std::vector<int64_t>;

// Starts a caller per entry of asks, in order: each is waiting behind the
// held look-up before the next starts. answers[i] receives caller i's answer.
std::vector<std::jthread> QueueCallers(tessera::CoalescedLookup& lookup, const std::vector<Ids>& asks,
                                       std::vector<Ids>& answers) {
  // Sized before any thread starts, since growing it later would move elements that callers write
  // to. The threads keep references to asks and answers, so both must outlive them.
  answers.assign(asks.size(), Ids{});
  std::vector<std::jthread> callers;
  for (size_t i = 0; i < asks.size(); ++i) {
    const size_t before = lookup.Waiting();
    callers.emplace_back([&lookup, &asks, &answers, i] { answers[i] = lookup.Handled(asks[i]); });
    // The count rises by exactly one only while a held look-up keeps earlier callers from leaving,
    // so hold one before calling this and release it before the threads are joined.
    EXPECT_TRUE(Eventually([&] { return lookup.Waiting() == before + 1; })) << "caller " << i;
  }
  return callers;
}

TEST(CoalescedLookupTest, AnIdleCallerRunsItsLookupAtOnceOnItsOwnThread) {
  HeldLookup fake;
  tessera::CoalescedLookup lookup(fake.Fn());
  // The fake counts even ids as handled; the repeated 4 reaches the look-up once.
  EXPECT_EQ(lookup.Handled({8, 3, 4, 4, 6, 7}), (Ids{4, 6, 8})) << "sorted, without repeats";
  EXPECT_TRUE(lookup.Handled({}).empty());
  ASSERT_EQ(fake.Calls().size(), 1u) << "nothing asked, no look-up";
  EXPECT_EQ(fake.Calls()[0], (Ids{3, 4, 6, 7, 8}));
  EXPECT_EQ(fake.Threads()[0], std::this_thread::get_id()) << "no hand-over to another thread, no wait";
  EXPECT_EQ(lookup.Waiting(), 0u);

  tessera::CoalescedLookup none(nullptr);
  EXPECT_TRUE(none.Handled({2}).empty()) << "without a look-up nothing is handled";
}

TEST(CoalescedLookupTest, CallersArrivingDuringALookupGoTogetherInTheNext) {
  HeldLookup fake;
  tessera::CoalescedLookup lookup(fake.Fn());
  // Set before the first caller starts, or its look-up could end before the others arrive and they
  // would not gather behind it.
  fake.HoldNext();
  Ids firstAnswer;
  std::jthread first([&] { firstAnswer = lookup.Handled({1, 2}); });
  ASSERT_TRUE(fake.WaitHeld());

  // Each caller asks about two of its own and one all share.
  constexpr int kCallers = 40;
  std::vector<Ids> asks;
  // Caller 0 asks {100, 101, 50}, caller 39 {178, 179, 50}. The shared id comes last in the ask
  // but first in the sorted answer.
  for (int i = 0; i < kCallers; ++i) asks.push_back({100 + 2 * i, 101 + 2 * i, 50});
  std::vector<Ids> answers;
  std::vector<std::jthread> callers = QueueCallers(lookup, asks, answers);
  fake.Release();
  first.join();
  for (auto& c : callers) c.join();

  EXPECT_EQ(firstAnswer, Ids{2});
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(answers[i], (Ids{50, 100 + 2 * i})) << "caller " << i;
  }
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u) << "one look-up for the first caller, one for all that came meanwhile";
  // 40 callers bring 80 ids of their own and the shared 50 counts once: 81, not the 120 asked.
  EXPECT_EQ(calls[1].size(), 2u * kCallers + 1) << "every id once";
  EXPECT_TRUE(std::is_sorted(calls[1].begin(), calls[1].end()));
  EXPECT_FALSE(fake.Overlapped());
}

TEST(CoalescedLookupTest, ALookupAsksAtMostMaxIdsInTheOrderCallersCame) {
  HeldLookup fake;
  tessera::CoalescedLookup lookup(fake.Fn(), 4);
  fake.HoldNext();
  std::jthread first([&] { lookup.Handled({1}); });
  ASSERT_TRUE(fake.WaitHeld());
  std::vector<Ids> asks;
  for (int64_t id = 11; id <= 20; ++id) asks.push_back({id});
  asks.push_back({30, 31, 32});  // does not fit beside 19 and 20
  std::vector<Ids> answers;
  std::vector<std::jthread> callers = QueueCallers(lookup, asks, answers);
  fake.Release();
  first.join();
  for (auto& c : callers) c.join();

  // The ten single ids fill look-ups of 4, 4 and 2. Adding {30, 31, 32} to {19, 20} would make 5,
  // so that ask goes whole into the next look-up instead of being split.
  EXPECT_EQ(fake.Calls(), (std::vector<Ids>{{1}, {11, 12, 13, 14}, {15, 16, 17, 18}, {19, 20}, {30, 31, 32}}));
  EXPECT_EQ(answers[1], Ids{12});
  EXPECT_EQ(answers.back(), (Ids{30, 32}));

  // One caller with more than the most asks in parts.
  EXPECT_EQ(lookup.Handled({9, 8, 7, 6, 5, 4, 3, 2, 2}), (Ids{2, 4, 6, 8}));
  const auto calls = fake.Calls();
  // Five look-ups came before, and this ask adds three. Its nine ids are cut in the order given,
  // before repeats are removed: 9 8 7 6, then 5 4 3 2, then the second 2 alone. The merged answer
  // still holds 2 once.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[5], (Ids{6, 7, 8, 9}));
  EXPECT_EQ(calls[6], (Ids{2, 3, 4, 5}));
  EXPECT_EQ(calls[7], (Ids{2}));
}

TEST(CoalescedLookupTest, AFailedLookupAnswersNoneToEveryCallerItServedAndTheNextRuns) {
  for (HeldLookup::Failure how : {HeldLookup::Failure::kEmpty, HeldLookup::Failure::kThrow}) {
    SCOPED_TRACE(how == HeldLookup::Failure::kEmpty ? "answers none" : "throws");
    HeldLookup fake;
    tessera::CoalescedLookup lookup(fake.Fn());
    // Calls count from 0, so this fails the second look-up, which the three queued callers share.
    // Each asks about an even id, so an empty answer can come only from the failure.
    fake.FailCall(1, how);
    fake.HoldNext();
    Ids firstAnswer;
    std::jthread first([&] { firstAnswer = lookup.Handled({2}); });
    ASSERT_TRUE(fake.WaitHeld());
    const std::vector<Ids> asks{{4}, {6, 7}, {8}};
    std::vector<Ids> answers;
    std::vector<std::jthread> callers = QueueCallers(lookup, asks, answers);
    fake.Release();
    first.join();
    for (auto& c : callers) c.join();

    EXPECT_EQ(firstAnswer, Ids{2}) << "the look-up before the failed one answered";
    for (const Ids& a : answers) EXPECT_TRUE(a.empty()) << "counted as not handled, as without a store";
    ASSERT_EQ(fake.Calls().size(), 2u);
    EXPECT_EQ(lookup.Handled({4}), Ids{4}) << "nothing stuck after the failure";
  }
}

TEST(CoalescedLookupTest, ManyThreadsEachGetTheirOwnAnswer) {
  HeldLookup fake;
  fake.Delay(std::chrono::microseconds(200));
  tessera::CoalescedLookup lookup(fake.Fn(), 16);
  constexpr int kThreads = 32;
  constexpr int kAsks = 100;
  // One slot per thread needs no lock; the slots are read after the inner scope has joined the
  // threads.
  std::vector<int> wrong(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kAsks; ++k) {
          // Its own ids, and now and then one every thread asks about.
          const int64_t own = 1000 * (t + 1) + k;
          // Threads share none of these: thread 0 uses 1000 to 1099 and 1500 to 1599, thread 1
          // starts at 2000. An answer given to the wrong caller therefore shows.
          Ids ask{own, own + 500};
          // k = 0 adds 10, which is handled, and k = 3 adds 11, which is not.
          if (k % 3 == 0) ask.push_back(k % 2 == 0 ? 10 : 11);
          Ids want;
          for (int64_t id : ask) {
            if (id % 2 == 0) want.push_back(id);
          }
          std::sort(want.begin(), want.end());
          if (lookup.Handled(ask) != want) ++wrong[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  for (const Ids& c : fake.Calls()) EXPECT_LE(c.size(), 16u);
  EXPECT_FALSE(fake.Overlapped()) << "one look-up at a time";
}

}  // namespace
