/*
 * Works out the wait before the next work, the pay for one work and whether a job may be taken,
 * changing nothing but the user row passed in. For one work, WorkWaitReply gates, BaseWorkPay
 * draws and multiplies, and CreditWork applies the bonuses and writes the row. The WorkTime
 * written there is what WorkWaitReply reads next time, and the Work set by TakeJob is what
 * BaseWorkPay pays from.
 */
#include "plugins/economy/work_rule.h"

#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "database/psql/store.h"
#include "plugins/economy/common.h"
#include "utils/humanize.h"

namespace plugins::economy {

namespace psql = database::psql;

std::optional<std::string> WorkWaitReply(const psql::User& user, utils::TimePoint now) {
  const utils::TimePoint ready = user.WorkTime + kWorkCooldown;
  if (now >= ready) return std::nullopt;
  // Work at 12:00:00 and a try at 12:03:30 leave 390 seconds, shown as 06:30.
  const int64_t left = RoundedSeconds(ready - now);
  return Sprintf("Приходи через %02lld:%02lld", static_cast<long long>(left / 60), static_cast<long long>(left % 60));
}

utils::Result<WorkPay> BaseWorkPay(const psql::User& user, const Draw& draw) {
  if (!user.Group) return {{}, MissingGroupError()};
  if (!user.Work) return {{}, MissingWorkError()};
  const psql::Work& job = *user.Work;
  const utils::Amount& multiplier = user.Group->Multiplier;
  const int64_t exp = job.MaxExp <= job.MinExp ? job.MinExp : draw(job.MinExp, job.MaxExp);
  auto [expToAdd, expErr] = utils::Amount::FromInt(exp).Mul(multiplier);
  if (expErr) return {{}, expErr};
  auto [moneyToAdd, moneyErr] = job.MoneyIncome.Mul(multiplier);
  if (moneyErr) return {{}, moneyErr};
  return {WorkPay{std::move(expToAdd), std::move(moneyToAdd)}, std::nullopt};
}

utils::Result<std::string> CreditWork(psql::User& user, WorkPay pay, const std::vector<psql::Waifu>& waifus,
                                      utils::TimePoint now) {
  // pay is this function's own copy, so a product that fails here returns before user is touched.
  // Bonuses of 1.5 and 2 turn 10 into 15, then 30.
  for (const auto& waifu : waifus) {
    auto [exp, e1] = pay.Exp.Mul(waifu.ExpBonus);
    if (e1) return {{}, e1};
    auto [money, e2] = pay.Money.Mul(waifu.MoneyBonus);
    if (e2) return {{}, e2};
    pay.Exp = std::move(exp);
    pay.Money = std::move(money);
  }
  // Cut to an integer once, after the last bonus: 5 with two bonuses of 1.5 is 11.25 and credits
  // 11, while cutting at each step would credit 10.
  const int64_t exp = pay.Exp.IntPart();
  user.Exp = SaturatingAdd(user.Exp, exp);
  user.Balance = user.Balance.Add(pay.Money);
  user.WorkTime = now;
  // Has to follow the new Exp; TakeJob compares this stored Level and doesn't recount it.
  user.Level = psql::CountLevel(user.Exp).first;
  // The 10 minutes here are plain text and don't follow kWorkCooldown.
  return {Sprintf("Ты заработал %s¥ и %lld опыта.\nПриходи через 10 минут.", utils::DecimalComma(pay.Money).c_str(),
                  static_cast<long long>(exp)),
          std::nullopt};
}

utils::Result<int64_t> ParseJobID(const std::string& text) {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off first.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') digits = {};  // "+-5" is no number
  }
  const utils::Error notANumber("не число: \"" + text + "\"");
  if (digits.empty()) return {0, notANumber};
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec == std::errc::result_out_of_range) return {0, utils::Error("число вне диапазона: \"" + text + "\"")};
  // Parsing stops at the first character that is no digit: "12a" yields 12 with ptr short of end,
  // and is refused.
  if (ec != std::errc() || ptr != end) return {0, notANumber};
  return {value, std::nullopt};
}

Decision TakeJob(psql::User& user, psql::Work job) {
  if (user.Level < job.RequiredLevel) return {"Уровень слишком низкий для этой работы!", false};
  // Read before job is moved from below.
  user.WorkID = job.ID;
  user.Work = std::move(job);
  return {"Ты успешно устроился на работу!", true};
}

}  // namespace plugins::economy
