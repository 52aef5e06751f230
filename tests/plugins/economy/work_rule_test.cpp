// The rules of work and getAJob on player rows in memory: the cooldown's
// rounding, the pay with multiplier and compounding bonuses, the experience
// draw, and the level a job asks for.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/economy/rule_rows.h"
#include "plugins/economy/work_rule.h"

namespace rule_test {
namespace {

namespace psql = database::psql;
using plugins::economy::BaseWorkPay;
using plugins::economy::CreditWork;
using plugins::economy::WorkWaitReply;

// One work as the executor runs it: the wait reply, or the pay credited.
struct WorkResult {
  std::string text;  // the reply, or the error's message
  bool saved = false;
};

// Works directly on the caller's row. The cooldown comes first, so a player who must wait causes
// neither a draw nor a change, and saved is true only when both the pay and the credit succeed.
WorkResult Work(psql::User& user, const std::vector<psql::Waifu>& waifus, utils::TimePoint now,
                const plugins::Draw& draw) {
  if (auto wait = WorkWaitReply(user, now)) return {*wait, false};
  auto [pay, payErr] = BaseWorkPay(user, draw);
  if (payErr) return {payErr->Message(), false};
  // The base pay already includes the draw; the waifus' bonuses are applied here, so this step can
  // still fail after a draw was made.
  auto [reply, creditErr] = CreditWork(user, std::move(pay), waifus, now);
  if (creditErr) return {creditErr->Message(), false};
  return {reply, true};
}

struct WorkCase {
  std::string name;
  std::function<void(psql::User&)> setup;
  std::vector<psql::Waifu> waifus;
  std::string expected;  // the reply, or the error's message
  std::string balance;   // afterwards
  int64_t exp;
  int64_t level;
  bool worked;  // WorkTime moved to now and the row saved
};

TEST(WorkRuleTest, PaysOrHoldsBack) {
  // Returns a setup step, called as job(...)(u). The inner lambda captures by value because job's
  // parameters are gone by the time it runs. It writes through u.Work, so the job row must still
  // be attached.
  auto job = [](const std::string& income, int64_t minExp, int64_t maxExp) {
    return [=](psql::User& u) {
      u.Work->MoneyIncome = A(income);
      u.Work->MinExp = minExp;
      u.Work->MaxExp = maxExp;
    };
  };
  const std::vector<WorkCase> cases = {
      {"9:59.6 left rounds up",
       [](psql::User& u) { u.WorkTime = kNow - 400ms; },
       {},
       "Приходи через 10:00",
       "0",
       0,
       1,
       false},
      {"9:59.4 left rounds down",
       [](psql::User& u) { u.WorkTime = kNow - 600ms; },
       {},
       "Приходи через 09:59",
       "0",
       0,
       1,
       false},
      {"0.4 s left", [](psql::User& u) { u.WorkTime = kNow - 599600ms; }, {}, "Приходи через 00:00", "0", 0, 1, false},
      {"multiplier 1.5 with exp 5 credits 7",
       [&](psql::User& u) {
         // The draw returns its lower bound, 5, and 5 * 1.5 = 7.5 is cut to 7, while the money
         // stays exact at 100 * 1.5 = 150.
         u.Group->Multiplier = A("1.5");
         job("100", 5, 6)(u);
         // Exactly ten minutes after the last work the cooldown is over.
         u.WorkTime = kNow - 10min;
       },
       {},
       "Ты заработал 150¥ и 7 опыта.\nПриходи через 10 минут.",
       "150",
       7,
       1,
       true},
      {"fractional income; MaxExp not above MinExp credits MinExp",
       [&](psql::User& u) {
         // With both bounds at 5 the range is empty, so the experience is MinExp itself.
         job("1234.5", 5, 5)(u);
         u.WorkTime = kNow - 11min;
       },
       {},
       "Ты заработал 1'234.5¥ и 5 опыта.\nПриходи через 10 минут.",
       "1234.5",
       5,
       1,
       true},
      {"owned waifus' bonuses compound; the level follows the experience",
       [&](psql::User& u) {
         job("100", 5, 6)(u);
         // Each bonus multiplies the previous result: 100 * 1.1 * 1.1 = 121 money and 5 * 2 * 2 =
         // 20 experience. The stored 40 becomes 60, and the level is updated in the same step.
         u.Exp = 40;
         u.WorkTime = kNow - 1h;
       },
       {OwnedWaifu("1.1", "2"), OwnedWaifu("1.1", "2")},
       "Ты заработал 121¥ и 20 опыта.\nПриходи через 10 минут.",
       "121",
       60,
       2,
       true},
      {"experience holds at the int64 limit",
       [&](psql::User& u) {
         job("100", 1000, 1001)(u);
         // Only 807 below INT64_MAX, so adding 1000 would overflow. The stored total stops at the
         // limit, while the reply still names the full 1000.
         u.Exp = 9223372036854775000;
         u.WorkTime = kNow - 1h;
       },
       {},
       "Ты заработал 100¥ и 1000 опыта.\nПриходи через 10 минут.",
       "100",
       INT64_MAX,
       199,
       true},
      {"no job row",
       [](psql::User& u) {
         // The cooldown has to be over in the failing cases, or the wait reply would come back
         // before the error under test.
         u.WorkTime = kNow - 1h;
         u.WorkID = 9;
         u.Work.reset();
       },
       {},
       "работа игрока не найдена",
       "0",
       0,
       1,
       false},
      {"no group row",
       [](psql::User& u) {
         u.WorkTime = kNow - 1h;
         u.GroupID = 9;
         u.Group.reset();
       },
       {},
       "группа игрока не найдена",
       "0",
       0,
       1,
       false},
      {"a bonus that leaves the amount range changes nothing",
       [](psql::User& u) { u.WorkTime = kNow - 1h; },
       {OwnedWaifu("1", "1"),
        [] {
          auto w = OwnedWaifu("1", "1");
          // The second and third bonuses together need the exponent INT32_MAX + 1, so the failure
          // comes partway through the compounding. Balance, experience and WorkTime must still be
          // untouched.
          w.MoneyBonus = utils::Amount(1, INT32_MAX);
          return w;
        }(),
        [] {
          auto w = OwnedWaifu("1", "1");
          w.MoneyBonus = utils::Amount(1, 1);
          return w;
        }()},
       "decimal multiplication: exponent out of range",
       "0",
       0,
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    psql::User user = Player();
    c.setup(user);
    const psql::User before = user;
    // Returning the lower bound makes the expected pay exact.
    const WorkResult result = Work(user, c.waifus, kNow, [](int64_t min, int64_t) { return min; });
    EXPECT_EQ(result.text, c.expected);
    EXPECT_EQ(result.saved, c.worked);
    EXPECT_EQ(user.Balance.String(), c.balance);
    EXPECT_EQ(user.Exp, c.exp);
    EXPECT_EQ(user.Level, c.level);
    EXPECT_EQ(user.WorkTime, c.worked ? kNow : before.WorkTime);
  }
}

// The experience comes from draw(MinExp, MaxExp), whose upper bound is
// excluded; no draw is made for an empty range or a refused work.
TEST(WorkRuleTest, DrawsTheExperienceFromTheJobsRange) {
  // Here draw returns max - 1, the highest value the range allows: {2, 4} credits 3. The recorded
  // calls show whether a draw was made at all, which the credited experience alone would not.
  const struct {
    std::string name;
    int64_t minExp, maxExp;
    bool hasGroup;
    std::vector<std::pair<int64_t, int64_t>> draws;  // the draws asked for
    int64_t exp;                                     // credited
  } cases[] = {
      {"half-open range", 2, 4, true, {{2, 4}}, 3},
      {"empty range", 7, 7, true, {}, 7},
      {"inverted range", 7, 3, true, {}, 7},
      {"no group row: no draw", 2, 4, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    psql::User user = Player();
    user.Work->MinExp = c.minExp;
    user.Work->MaxExp = c.maxExp;
    // The draw list must stay empty in this case, so BaseWorkPay has to find the group before it
    // draws.
    if (!c.hasGroup) user.Group.reset();
    std::vector<std::pair<int64_t, int64_t>> draws;
    Work(user, {}, kNow, [&](int64_t min, int64_t max) {
      draws.emplace_back(min, max);
      return max - 1;
    });
    EXPECT_EQ(draws, c.draws);
    EXPECT_EQ(user.Exp, c.exp);
  }
}

// One leading sign is accepted and the whole text must be a number, so "2x" and "+-5" are refused.
// Digits that do not fit int64 get their own message, and a negative ID parses, since this step
// does not look for the job.
TEST(WorkRuleTest, ParsesJobIDs) {
  const struct {
    std::string text;
    int64_t id;
    std::string err;  // empty: parsed
  } cases[] = {
      {"2", 2, ""},
      {"+2", 2, ""},
      {"-3", -3, ""},
      {"abc", 0, "не число: \"abc\""},
      {"2x", 0, "не число: \"2x\""},
      {"+-5", 0, "не число: \"+-5\""},
      {"+", 0, "не число: \"+\""},
      {"99999999999999999999", 0, "число вне диапазона: \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [id, err] = plugins::economy::ParseJobID(c.text);
    EXPECT_EQ(err ? err->Message() : "", c.err);
    // The id is compared only after a successful parse; the 0 in the failing rows is not a promise
    // about what is returned beside an error.
    if (!err) {
      EXPECT_EQ(id, c.id);
    }
  }
}

// The required level itself is enough: with 3 asked for, 2 is refused and 3 is taken.
TEST(WorkRuleTest, TakesAJobFromItsRequiredLevel) {
  const psql::Work courier{
      .ID = 2, .Name = "Курьер", .RequiredLevel = 3, .MoneyIncome = A("0"), .MinExp = 0, .MaxExp = 0};
  const struct {
    int64_t level;
    std::string reply;
    int64_t workId;
  } cases[] = {
      {2, "Уровень слишком низкий для этой работы!", 1},
      {3, "Ты успешно устроился на работу!", 2},
      {4, "Ты успешно устроился на работу!", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    psql::User user = Player();
    user.Level = c.level;
    // Still inside the work cooldown, which does not stop a player from changing jobs.
    user.WorkTime = kNow - 1min;
    const plugins::Decision taken = plugins::economy::TakeJob(user, courier);
    EXPECT_EQ(taken.reply, c.reply);
    // The player starts in job 1, so an expected workId of 2 means the job was taken; a refusal
    // must not ask for a save.
    EXPECT_EQ(taken.save, c.workId == 2);
    EXPECT_EQ(user.WorkID, c.workId);
    ASSERT_TRUE(user.Work);
    EXPECT_EQ(user.Work->ID, c.workId);  // the association moves with the key, so the save writes it
    // Taking a job leaves the work clock alone, so switching neither shortens nor restarts the
    // wait.
    EXPECT_EQ(user.WorkTime, kNow - 1min);
  }
}

}  // namespace
}  // namespace rule_test
