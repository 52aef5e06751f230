// The search's rule on rows in memory: the draw table, the four-hour limit,
// when a draw is made and recorded, and the pick among the free waifus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/psql/rows.h"
#include "plugins/waifus/search_rule.h"

namespace {

namespace psql = database::psql;
namespace waifus = plugins::waifus;
using namespace std::chrono_literals;

// Noon UTC on 1 May 2024. A fixed time keeps the four-hour sums below independent of the day the
// tests run.
const utils::TimePoint kNow =
    utils::TimePoint{std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1} + 12h};

// Every draw of RandRange(0, 100) against the table of outcomes.
TEST(WaifuDrawTable, MapsEveryDraw) {
  struct Range {
    int from, to, rarity;
  };
  // The ranges join without a gap from 0 to 99. Of 100 equally likely draws, 1 gives rarity 5, 6
  // give rarity 4, 14 give rarity 3 (7 to 10 and 90 to 99), and 79 give 0, which means nothing was
  // found.
  const Range table[] = {{0, 0, 5}, {1, 6, 4}, {7, 10, 3}, {11, 89, 0}, {90, 99, 3}};
  for (const auto& range : table) {
    for (int rand = range.from; rand <= range.to; ++rand) {
      SCOPED_TRACE(rand);
      EXPECT_EQ(plugins::waifus::RarityForDraw(rand), range.rarity);
    }
  }
}

TEST(SearchRuleTest, LimitHoldsForFourHours) {
  const struct {
    std::string name;
    utils::TimePoint searchTime;
    bool limited;
  } cases[] = {
      {"new player (zero time stamp)", utils::kZeroTime, false},
      {"one second short of four hours", kNow - 4h + 1s, true},
      {"exactly four hours", kNow - 4h, false},
  };
  // With kNow at 12:00:00, a search at 08:00:01 still blocks the player and one at 08:00:00 does
  // not: the limit ends at exactly four hours.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    psql::User user;
    user.WaifuSearchTime = c.searchTime;
    const auto reply = waifus::SearchLimitReply(user, kNow);
    EXPECT_EQ(reply, c.limited ? std::optional<std::string>(waifus::kSearchLimitText) : std::nullopt);
  }
}

// With free waifus the search counts whatever the draw; with none no draw is made.
TEST(SearchRuleTest, RollsOnlyWhenAWaifuIsFree) {
  // The reply is the nothing-found text even for draws that give a rarity; the text for a find is
  // made separately by FoundReply.
  const struct {
    int64_t free;
    int64_t draw;
    std::string reply;
    int rarity;
  } cases[] = {
      {0, 0, waifus::kNoFreeWaifusText, 0}, {3, 50, waifus::kNothingFoundText, 0}, {3, 3, waifus::kNothingFoundText, 4},
      {3, 0, waifus::kNothingFoundText, 5}, {3, 95, waifus::kNothingFoundText, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.free) + " free, draw " + std::to_string(c.draw));
    psql::User user;
    // Five hours is past the limit and differs from kNow, so it shows whether RollSearch changed
    // the time.
    user.WaifuSearchTime = kNow - 5h;
    std::vector<std::pair<int64_t, int64_t>> draws;
    const waifus::SearchRoll roll = waifus::RollSearch(user, c.free, kNow, [&](int64_t min, int64_t max) {
      draws.emplace_back(min, max);
      return c.draw;
    });
    const bool searched = c.free > 0;
    EXPECT_EQ(roll.decision.reply, c.reply);
    EXPECT_EQ(roll.decision.save, searched);
    EXPECT_EQ(roll.rarity, c.rarity);
    // RollSearch changes the user in place, and only when a draw was made; save tells the caller
    // to store that change.
    EXPECT_EQ(user.WaifuSearchTime, searched ? kNow : kNow - 5h);
    const std::vector<std::pair<int64_t, int64_t>> wantDraws =
        searched ? std::vector<std::pair<int64_t, int64_t>>{{0, 100}} : std::vector<std::pair<int64_t, int64_t>>{};
    EXPECT_EQ(draws, wantDraws);
  }
}

TEST(SearchRuleTest, PicksAmongTheFreeWaifus) {
  const struct {
    size_t free;
    int64_t draw;
    std::optional<size_t> index;
  } cases[] = {
      {0, 0, std::nullopt},  // and no draw
      {3, 2, 2},
      {3, 3, 0},  // a draw out of range picks the first
      {3, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.free) + " free, draw " + std::to_string(c.draw));
    std::vector<std::pair<int64_t, int64_t>> draws;
    // The upper bound is exclusive: with 3 free waifus the bounds are 0 and 3, and a draw of 3 is
    // already out of range.
    const auto index = waifus::PickFreeWaifu(c.free, [&](int64_t min, int64_t max) {
      draws.emplace_back(min, max);
      return c.draw;
    });
    EXPECT_EQ(index, c.index);
    // The bounds can be written out as 0 and 3 because each case that draws has three free waifus.
    const std::vector<std::pair<int64_t, int64_t>> wantDraws =
        c.free > 0 ? std::vector<std::pair<int64_t, int64_t>>{{0, 3}} : std::vector<std::pair<int64_t, int64_t>>{};
    EXPECT_EQ(draws, wantDraws);
  }
}

// Pins the whole text: a bonus of 1 is shown with two decimals as x1.00, while the price of 500
// has none.
TEST(SearchRuleTest, FoundReplyLeadsTheCard) {
  psql::Waifu waifu;
  waifu.Name = "Асуна";
  waifu.Fandom = "SAO";
  waifu.Rarity = 3;
  waifu.MoneyBonus = utils::Amount::FromInt(1);
  waifu.ExpBonus = utils::Amount::FromInt(1);
  waifu.MarketPrice = utils::Amount::FromInt(500);
  EXPECT_EQ(waifus::FoundReply(waifu),
            "Ты нашел новую вайфу!\n*Асуна* из \"*SAO*\"\nРедкость: 3☆\nБонус к деньгам: x1.00\nБонус к опыту: "
            "x1.00\nРыночная стоимость: 500¥");
}

}  // namespace
