/*
 * Decides whether a player is due for a passive credit and adds a quarter of the current income to
 * the pending fields. PassiveHold has to return nothing before CreditPassive is called, since the
 * latter does not check the time again.
 */
#include "plugins/economy/passive_credit.h"

#include "plugins/economy/common.h"
#include "plugins/economy/income.h"
#include "utils/amount.h"

namespace plugins::economy {

namespace psql = database::psql;

namespace {

utils::Result<utils::Amount> Quarter(const utils::Amount& a) {
  static const utils::Amount kShare = utils::Amount::FromDouble(0.25);
  return a.Mul(kShare);
}

bool NamesAnItem(const psql::User& user) {
  return user.BusinessID.has_value() || user.MaidID.has_value() || user.MinerID.has_value();
}

utils::Error MissingItemError() { return utils::Error("предмет игрока не найден"); }

}  // namespace

std::optional<PassiveDecision> PassiveHold(const psql::User& user, utils::TimePoint now) {
  if (now < user.IncomeTime + kPassiveThreshold) return PassiveDecision{};
  if (!OwnsIncomeItem(user)) {
    // Keys that name only missing rows: nothing to credit until mended.
    if (NamesAnItem(user)) return PassiveDecision{PassiveOutcome::kStuck, MissingItemError()};
    return PassiveDecision{};
  }
  if (!user.Group) return PassiveDecision{PassiveOutcome::kStuck, MissingGroupError()};
  return std::nullopt;
}

PassiveDecision CreditPassive(psql::User& user, const std::vector<psql::Waifu>& waifus, utils::TimePoint now) {
  auto [income, incomeErr] = ComputeIncome(user, waifus);
  // Each step passes on the error before it, so e3 holds the first failure and user is still
  // untouched when it is checked.
  auto [exp, e1] = incomeErr ? utils::Result<utils::Amount>{{}, incomeErr} : Quarter(income.Exp);
  auto [money, e2] = e1 ? utils::Result<utils::Amount>{{}, e1} : Quarter(income.Money);
  auto [btc, e3] = e2 ? utils::Result<utils::Amount>{{}, e2} : Quarter(income.Btc);
  if (e3) return PassiveDecision{PassiveOutcome::kStuck, e3};

  // Fractions of experience are dropped: a quarter of 10 is 2.5, and 2 is held.
  user.ExpIncome = SaturatingAdd(user.ExpIncome, exp.IntPart());
  user.MoneyIncome = user.MoneyIncome.Add(money);
  user.BtcIncome = user.BtcIncome.Add(btc);
  // A credit at 13:00 sets 11:00, so the next falls due at 14:00. The player can collect at once,
  // as two hours already count as passed.
  user.IncomeTime = now - kPassiveRearm;
  return PassiveDecision{PassiveOutcome::kCredited, std::nullopt};
}

}  // namespace plugins::economy
