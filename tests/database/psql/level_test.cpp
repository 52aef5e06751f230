// The level curve and the time-stamp text the store exchanges with PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "database/psql/store.h"
#include "database/psql/values.h"

namespace database::psql {
namespace {

// The expected values follow 3 * n^4: a level n is reached at that much experience, and needXp is
// the same formula for n + 1. For example, 768 = 3 * 4^4 gives level 4 and asks for 3 * 5^4 =
// 1875. Level 1 is the floor, even for negative input, and 199 the cap, where needXp stays at 3 *
// 200^4.
TEST(CountLevel, Curve) {
  // The LL suffix matters: the product is 4704717603, too large for a 32-bit int.
  constexpr int64_t k199 = 3LL * 199 * 199 * 199 * 199;
  struct Case {
    int64_t xp, level, needXp;
  };
  const std::vector<Case> cases = {
      {-5, 1, 48},
      {0, 1, 48},
      {47, 1, 48},
      {48, 2, 243},
      {242, 2, 243},
      {767, 3, 768},
      {768, 4, 1875},
      {29999, 9, 30000},
      {30000, 10, 3LL * 11 * 11 * 11 * 11},
      {k199 - 1, 198, k199},
      {k199, 199, 4800000000},
      {k199 + 1, 199, 4800000000},
      {4800000000, 199, 4800000000},
      {std::numeric_limits<int64_t>::max(), 199, 4800000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xp);
    const auto [level, needXp] = CountLevel(c.xp);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(needXp, c.needXp);
  }
}

TEST(Timestamps, TextRoundTrip) {
  using namespace std::chrono;
  const utils::TimePoint leap =
      utils::TimePoint{sys_days{year{2024} / 2 / 29}} + hours{23} + minutes{59} + seconds{59} + microseconds{999999};
  struct Case {
    const char* text;
    utils::TimePoint expected;
  };
  // Offsets are taken off to reach UTC: 02:59:59 at +03 and 18:29:59 at -05:30 both mean 23:59:59
  // on the leap day. Text without an offset is read as UTC, a seventh fraction digit is cut rather
  // than rounded, and BC dates and -infinity become kZeroTime.
  const std::vector<Case> reads = {
      {"0001-01-01 00:00:00+00", utils::kZeroTime},
      {"0001-01-01 00:00:00", utils::kZeroTime},
      {"2024-02-29 23:59:59.999999+00", leap},
      {"2024-03-01 02:59:59.999999+03", leap},
      {"2024-02-29 18:29:59.999999-05:30", leap},
      {"2024-03-01 00:00:00.1234567+00", utils::TimePoint{sys_days{year{2024} / 3 / 1}} + microseconds{123456}},
      {"0002-03-04 05:06:07 BC", utils::kZeroTime},
      {"-infinity", utils::kZeroTime},
      {"2024-03-01", utils::TimePoint{sys_days{year{2024} / 3 / 1}}},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.text);
    const auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.expected);
  }
  for (const char* bad : {"", "yesterday", "2024-13-01 00:00:00+00", "2024-02-30 00:00:00", "2024-01-01 00:00:00+x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTimestamp(bad));
  }
  EXPECT_EQ(FormatTimestamp(utils::kZeroTime), "0001-01-01 00:00:00.000000+00");
  EXPECT_EQ(FormatTimestamp(leap), "2024-02-29 23:59:59.999999+00");
  // Times before kZeroTime are written as kZeroTime, matching how BC text is read.
  EXPECT_EQ(FormatTimestamp(utils::kZeroTime - hours{1}), "0001-01-01 00:00:00.000000+00");
  EXPECT_EQ(ParseTimestamp(FormatTimestamp(leap)), leap);
}

}  // namespace
}  // namespace database::psql
