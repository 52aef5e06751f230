// The rule of collect on player rows in memory: what is paid and shown, what
// stays pending, the rounding of the wait, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugins/economy/collect_rule.h"
#include "plugins/economy/rule_rows.h"

namespace rule_test {
namespace {

namespace psql = database::psql;

// One collect as the executor runs it.
struct CollectResult {
  std::string text;  // the reply, or the error's message
  // False for a refused wait as well as for an error; only a CreditCollect that returns no error
  // makes it true.
  bool saved = false;
};

// The wait is checked first and ends the call, so a player who is not due never reaches
// CreditCollect. CreditCollect changes user in place, which is why the test reads the outcome from
// the same row afterwards.
CollectResult Collect(psql::User& user, const std::vector<psql::Waifu>& waifus, utils::TimePoint now) {
  if (auto wait = plugins::economy::CollectWaitReply(user, now)) return {*wait, false};
  auto [reply, err] = plugins::economy::CreditCollect(user, waifus, now);
  if (err) return {err->Message(), false};
  return {reply, true};
}

struct CollectCase {
  std::string name;
  std::function<void(psql::User&)> setup;  // on a player with exp 40, due for two hours
  std::vector<psql::Waifu> waifus;
  std::string expected;  // the reply, or the error's message
  std::string balance;
  int64_t exp;
  // Follows exp: 40 is level 1, 53 and 90 are level 2, INT64_MAX is level 199.
  int64_t level;
  std::string btc;
  std::string moneyIncome;  // pending, afterwards
  bool collected;           // IncomeTime moved to now and the row saved
};

TEST(CollectRuleTest, CollectsOrHoldsBack) {
  const std::vector<CollectCase> cases = {
      {"nothing owned",
       [](psql::User& u) { u.IncomeTime = kNow - 5h; },
       {},
       "Нечего собирать!",
       "0",
       40,
       1,
       "0",
       "0",
       false},
      {"income below 1 makes no text but is paid",
       [](psql::User& u) { u.Business = Business("0.5"); },
       {},
       "Ты собрал .\nПриходи через 02:00:00",
       "0.5",
       40,
       1,
       "0",
       "0",
       true},
      {"waifu money bonus",
       [](psql::User& u) { u.Business = Business("100"); },
       {OwnedWaifu("1.5", "3")},
       "Ты собрал 150¥.\nПриходи через 02:00:00",
       "150",
       40,
       1,
       "0",
       "0",
       true},
      {"pending 0.75 stays pending",
       [](psql::User& u) {
         u.Business = Business("100");
         // Pending money this small is neither shown nor paid: the balance gets 100, not 100.75,
         // and the 0.75 stays in the row.
         u.MoneyIncome = A("0.75");
       },
       {},
       "Ты собрал 100¥.\nПриходи через 02:00:00",
       "100",
       40,
       1,
       "0",
       "0.75",
       true},
      {"everything, with pending parts",
       [](psql::User& u) {
         u.Business = Business("100");
         u.Maid = Maid("10");
         u.Miner = Miner("0.000125");
         // Pending parts are paid on top of the full income: 100 + 37.5 = 137.5 money and 40 + 10
         // + 3 = 53 experience.
         u.MoneyIncome = A("37.5");
         u.ExpIncome = 3;
         // Too small for the six decimals of the reply, which shows 0.000000, yet credited:
         // 0.000125 + 0.0000001 = 0.0001251.
         u.BtcIncome = A("0.0000001");
       },
       {},
       "Ты собрал 100¥, 10 опыта, 0.000125₿.\nПока тебя не было, было собрано 37.5¥, 3 опыта, 0.000000₿.\n"
       "Приходи через 02:00:00",
       "137.5",
       53,
       2,
       "0.0001251",
       "0",
       true},
      {"miner only",
       [](psql::User& u) { u.Miner = Miner("0.000125"); },
       {},
       "Ты собрал 0.000125₿.\nПриходи через 02:00:00",
       "0",
       40,
       1,
       "0.000125",
       "0",
       true},
      {"tiny BTC still credited",
       [](psql::User& u) { u.Miner = Miner("0.0000004"); },
       {},
       "Ты собрал 0.000000₿.\nПриходи через 02:00:00",
       "0",
       40,
       1,
       "0.0000004",
       "0",
       true},
      {"maid with multiplier 2",
       [](psql::User& u) {
         // The group's multiplier doubles the maid's 25 to 50, so experience goes from 40 to 90.
         u.Group->Multiplier = A("2");
         u.Maid = Maid("25");
       },
       {},
       "Ты собрал 50 опыта.\nПриходи через 02:00:00",
       "0",
       90,
       2,
       "0",
       "0",
       true},
      {"experience holds at the int64 limit",
       [](psql::User& u) {
         u.Maid = Maid("10");
         // Seven below INT64_MAX, so adding 10 and 1000 would overflow. The sum stops at the limit
         // while the reply still names the full amounts.
         u.Exp = 9223372036854775800;
         u.ExpIncome = 1000;
       },
       {},
       "Ты собрал 10 опыта.\nПока тебя не было, было собрано 1000 опыта.\nПриходи через 02:00:00",
       "0",
       INT64_MAX,
       199,
       "0",
       "0",
       true},
      {"1:59:59.6 left",
       [](psql::User& u) {
         u.Business = Business("100");
         // The two-hour wait less 0.4 s leaves 1:59:59.6, shown rounded to whole seconds as
         // 02:00:00.
         u.IncomeTime = kNow - 400ms;
       },
       {},
       "Приходи через 02:00:00",
       "0",
       40,
       1,
       "0",
       "0",
       false},
      {"1:02:03.5 left rounds away from zero",
       [](psql::User& u) {
         u.Business = Business("100");
         // 7200 s - 3476.5 s = 3723.5 s, or 1:02:03.5; the half second is rounded up to 1:02:04.
         u.IncomeTime = kNow - 3476500ms;
       },
       {},
       "Приходи через 01:02:04",
       "0",
       40,
       1,
       "0",
       "0",
       false},
      {"no group row",
       [](psql::User& u) {
         u.Business = Business("100");
         u.GroupID = 9;
         // Without a group row the credit ends in an error although a business is owned and due,
         // and balance, experience and time must stay as they were.
         u.Group.reset();
       },
       {},
       "группа игрока не найдена",
       "0",
       40,
       1,
       "0",
       "0",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    psql::User user = Player();
    user.Exp = 40;
    // Exactly at the end of the two-hour wait, which already counts as due.
    user.IncomeTime = kNow - 2h;
    c.setup(user);
    // Copied after setup, so a held-back case is compared with the time its own setup gave.
    const psql::User before = user;
    const CollectResult result = Collect(user, c.waifus, kNow);
    EXPECT_EQ(result.text, c.expected);
    EXPECT_EQ(result.saved, c.collected);
    EXPECT_EQ(user.Balance.String(), c.balance);
    EXPECT_EQ(user.Exp, c.exp);
    EXPECT_EQ(user.Level, c.level);
    EXPECT_EQ(user.BTC.String(), c.btc);
    EXPECT_EQ(user.MoneyIncome.String(), c.moneyIncome);
    EXPECT_EQ(user.IncomeTime, c.collected ? kNow : before.IncomeTime);
    // Pending money is not in this list because a successful collect may leave some behind, as the
    // 0.75 case does.
    if (c.collected) {
      EXPECT_EQ(user.ExpIncome, 0);
      EXPECT_TRUE(user.BtcIncome.IsZero());
    }
  }
}

}  // namespace
}  // namespace rule_test
