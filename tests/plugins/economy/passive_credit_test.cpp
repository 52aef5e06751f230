// The passive pass's rule for one player on rows in memory: who is due, who is
// left alone or reported, and the quarter credited with the clock re-armed.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugins/economy/passive_credit.h"
#include "plugins/economy/rule_rows.h"

namespace rule_test {
namespace {

namespace psql = database::psql;
using plugins::economy::PassiveOutcome;

// One player in one pass as the pass runs it.
plugins::economy::PassiveDecision Pass(psql::User& user, const std::vector<psql::Waifu>& waifus, utils::TimePoint now) {
  // A hold settles the pass: its decision is returned as it stands and CreditPassive is not
  // reached, so a credit is tried only for a player PassiveHold lets through.
  if (auto hold = plugins::economy::PassiveHold(user, now)) return *hold;
  return plugins::economy::CreditPassive(user, waifus, now);
}

// The income fields hold what is pending on the row after the pass, not the amount added: the maid
// case starts at 1, gains 2 and expects 3.
struct PassiveCase {
  std::string name;
  std::function<void(psql::User&)> setup;
  std::vector<psql::Waifu> waifus;
  PassiveOutcome outcome;
  std::string err;  // the reason reported
  std::string moneyIncome;
  int64_t expIncome;
  std::string btcIncome;
};

TEST(PassiveCreditTest, CreditsAQuarterToDuePlayersOnly) {
  // Declared ahead of the cases because their setups capture it by reference and copy it into the
  // user only when the loop runs them.
  const psql::ShopBusiness business = Business("100");
  const std::vector<PassiveCase> cases = {
      {"due, with a waifu's bonus",
       [&](psql::User& u) {
         u.Business = business;
         // Exactly three hours already counts as due. The credit is 100 * 1.5 / 4 = 37.5.
         u.IncomeTime = kNow - 3h;
       },
       {OwnedWaifu("1.5", "1")},
       PassiveOutcome::kCredited,
       "",
       "37.5",
       0,
       "0"},
      {"maid and miner, the experience's integer part added to what is pending",
       [](psql::User& u) {
         // The maid's quarter is 10 / 4 = 2.5, cut to 2 and added to the pending 1; the miner's is
         // 0.001 / 4 = 0.00025.
         u.Maid = Maid("10");
         u.Miner = Miner("0.001");
         u.ExpIncome = 1;
         // Being two hours overdue earns no second quarter: one pass credits one quarter.
         u.IncomeTime = kNow - 5h;
       },
       {},
       PassiveOutcome::kCredited,
       "",
       "0",
       3,
       "0.00025"},
      {"a second short of due",
       [&](psql::User& u) {
         u.Business = business;
         u.IncomeTime = kNow - 3h + 1s;
       },
       {},
       PassiveOutcome::kUnchanged,
       "",
       "0",
       0,
       "0"},
      {"owning nothing", [](psql::User&) {}, {}, PassiveOutcome::kUnchanged, "", "0", 0, "0"},
      {"keys that name only a missing business",
       [](psql::User& u) { u.BusinessID = 7; },
       {},
       PassiveOutcome::kStuck,
       "предмет игрока не найден",
       "0",
       0,
       "0"},
      {"no group row",
       [&](psql::User& u) {
         u.Business = business;
         u.Group.reset();
       },
       {},
       PassiveOutcome::kStuck,
       "группа игрока не найдена",
       "0",
       0,
       "0"},
      {"an income out of the amount range",
       [&](psql::User& u) {
         u.Business = business;
         // The exponent sits at the bottom of the int32 range, so the product cannot be
         // represented. The failed multiplication is reported as stuck and leaves the pending
         // incomes at 0.
         u.Group->Multiplier = utils::Amount(1, INT32_MIN);
       },
       {},
       PassiveOutcome::kStuck,
       "decimal multiplication: exponent out of range",
       "0",
       0,
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    psql::User user = Player();
    c.setup(user);
    // Copied after setup, so an uncredited case is compared with its own IncomeTime rather than
    // the one Player() gives.
    const psql::User before = user;
    const auto decided = Pass(user, c.waifus, kNow);
    EXPECT_EQ(decided.outcome, c.outcome);
    EXPECT_EQ(decided.err ? decided.err->Message() : "", c.err);
    EXPECT_EQ(user.MoneyIncome.String(), c.moneyIncome);
    EXPECT_EQ(user.ExpIncome, c.expIncome);
    EXPECT_EQ(user.BtcIncome.String(), c.btcIncome);
    // A credit puts the clock two hours before now, however old it was, which leaves one hour
    // until the three-hour mark.
    EXPECT_EQ(user.IncomeTime, c.outcome == PassiveOutcome::kCredited ? kNow - 2h : before.IncomeTime);
    EXPECT_EQ(user.Balance.String(), "0");  // paid out only by collect
    EXPECT_EQ(user.Exp, 0);
  }
}

// After a credit the player is not due again at once, and is an hour later.
TEST(PassiveCreditTest, ReArmsForAnHourLater) {
  psql::User user = Player();
  user.Business = Business("100");
  user.IncomeTime = kNow - 3h;
  ASSERT_EQ(Pass(user, {}, kNow).outcome, PassiveOutcome::kCredited);
  // The first credit left the clock at kNow - 2h, so here 2:59:59 has passed and the pending 25
  // must not grow.
  EXPECT_EQ(Pass(user, {}, kNow + 1h - 1s).outcome, PassiveOutcome::kUnchanged);
  EXPECT_EQ(user.MoneyIncome.String(), "25");
  EXPECT_EQ(Pass(user, {}, kNow + 1h).outcome, PassiveOutcome::kCredited);
  EXPECT_EQ(user.MoneyIncome.String(), "50");
  // The second credit ran at kNow + 1h, and two hours before that is kNow - 1h.
  EXPECT_EQ(user.IncomeTime, kNow - 1h);
}

}  // namespace
}  // namespace rule_test
