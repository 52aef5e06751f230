/*
 * Checks RandRange, which draws an int64 from min up to but not including max and returns min when
 * the range is empty or reversed. The tests cover an ordinary range, ranges at the int64 limits,
 * and several threads drawing at once.
 */
#include "utils/rand.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace utils {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(RandRange, HalfOpenRangeHitsEveryValue) {
  std::set<int64_t> seen;
  for (int i = 0; i < 20000; ++i) {
    const int64_t v = RandRange(0, 100);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 100);
    seen.insert(v);
  }
  // In 20000 even draws the chance of missing one of 100 values is negligible, so a smaller count
  // means a value cannot come up.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandRange, EdgeRanges) {
  struct Case {
    int64_t min, max;
  };
  // From kMin to kMax the width is 2^64 - 1, and the last two cases are 2^63 wide; neither fits
  // int64, so a plain max - min would overflow.
  for (const Case c : {Case{0, 1}, Case{-10, -5}, Case{kMax - 1, kMax}, Case{kMin, kMin + 1}, Case{kMin, kMax},
                       Case{-1, kMax}, Case{kMin, 0}}) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    for (int i = 0; i < 1000; ++i) {
      const int64_t v = RandRange(c.min, c.max);
      ASSERT_GE(v, c.min);
      ASSERT_LT(v, c.max);
    }
  }
  // An empty or reversed range gives min.
  EXPECT_EQ(RandRange(5, 5), 5);
  EXPECT_EQ(RandRange(7, 3), 7);
  EXPECT_EQ(RandRange(kMax, kMin), kMax);
}

TEST(RandRange, ConcurrentCallersGetIndependentSequences) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 5000;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<int64_t>> draws(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&draws, t] {
      for (int i = 0; i < kDraws; ++i) draws[t].push_back(RandRange(0, kMax));
    });
  }
  for (auto& thread : threads) thread.join();
  // Seeded unpredictably: no two threads start with the same numbers.
  std::set<std::vector<int64_t>> prefixes;
  for (const auto& d : draws) {
    for (int64_t v : d) ASSERT_TRUE(v >= 0 && v < kMax);
    // Four draws of about 63 bits each do not coincide by chance, so an equal prefix means a
    // shared seed.
    prefixes.insert(std::vector<int64_t>(d.begin(), d.begin() + 4));
  }
  EXPECT_EQ(prefixes.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace utils
