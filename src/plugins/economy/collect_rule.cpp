/*
 * Turns the player's pending and current income into new row values and a reply text.
 * CollectWaitReply has to be asked first, because CreditCollect does not look at the interval
 * itself. ComputeIncome runs before the first write to user, so its error leaves the row as it
 * was.
 */
#include "plugins/economy/collect_rule.h"

#include <cstdint>
#include <string>
#include <vector>

#include "database/psql/store.h"
#include "plugins/economy/common.h"
#include "plugins/economy/income.h"
#include "utils/humanize.h"

namespace plugins::economy {

namespace psql = database::psql;

std::optional<std::string> CollectWaitReply(const psql::User& user, utils::TimePoint now) {
  if (!OwnsIncomeItem(user)) return "Нечего собирать!";
  const utils::TimePoint ready = user.IncomeTime + kCollectInterval;
  if (now >= ready) return std::nullopt;
  const int64_t left = RoundedSeconds(ready - now);
  // With 5400 seconds left, hours is 1, the minutes are 90 - 60 = 30 and the seconds 0, giving
  // 01:30:00.
  const long long hours = left / 3600;
  return Sprintf("Приходи через %02lld:%02lld:%02lld", hours, static_cast<long long>(left / 60 - hours * 60),
                 static_cast<long long>(left % 60));
}

utils::Result<std::string> CreditCollect(psql::User& user, const std::vector<psql::Waifu>& waifus,
                                         utils::TimePoint now) {
  auto [income, incomeErr] = ComputeIncome(user, waifus);
  if (incomeErr) return {{}, incomeErr};

  std::vector<std::string> incomeText;
  // The text names money from 1 up, but the credit below adds the whole amount: an income of 0.75
  // goes to Balance unmentioned.
  if (income.Money.IntPart() > 0) incomeText.push_back(utils::DecimalComma(income.Money) + "¥");
  if (income.Exp.IntPart() > 0) {
    incomeText.push_back(Sprintf("%lld опыта", static_cast<long long>(income.Exp.IntPart())));
  }
  if (income.Btc.ToDouble() > 0) incomeText.push_back(Sprintf("%.6f₿", income.Btc.ToDouble()));

  // What the passive-income task held for the player; a money part below 1 stays pending.
  std::vector<std::string> passiveIncomeText;
  // The whole part decides, yet the full amount moves: 12.40 is paid as 12.40, while 0.40 waits
  // for later credits.
  if (user.MoneyIncome.IntPart() > 0) {
    user.Balance = user.Balance.Add(user.MoneyIncome);
    passiveIncomeText.push_back(utils::DecimalComma(user.MoneyIncome) + "¥");
    user.MoneyIncome = utils::Amount();
  }
  if (user.ExpIncome > 0) {
    user.Exp = SaturatingAdd(user.Exp, user.ExpIncome);
    passiveIncomeText.push_back(Sprintf("%lld опыта", static_cast<long long>(user.ExpIncome)));
    user.ExpIncome = 0;
  }
  if (user.BtcIncome.ToDouble() > 0) {
    user.BTC = user.BTC.Add(user.BtcIncome);
    passiveIncomeText.push_back(Sprintf("%.6f₿", user.BtcIncome.ToDouble()));
    user.BtcIncome = utils::Amount();
  }

  user.Balance = user.Balance.Add(income.Money);
  user.Exp = SaturatingAdd(user.Exp, income.Exp.IntPart());
  // Level follows from the final Exp, so this stands after both the pending and the current
  // experience are added.
  user.Level = psql::CountLevel(user.Exp).first;
  user.BTC = user.BTC.Add(income.Btc);
  user.IncomeTime = now;

  std::vector<std::string> lines = {Sprintf("Ты собрал %s.", Join(incomeText, ", ").c_str())};
  if (!passiveIncomeText.empty()) {
    lines.push_back(Sprintf("Пока тебя не было, было собрано %s.", Join(passiveIncomeText, ", ").c_str()));
  }
  lines.emplace_back("Приходи через 02:00:00");
  return {Join(lines, "\n"), std::nullopt};
}

}  // namespace plugins::economy
