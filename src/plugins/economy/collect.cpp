/*
 * Pays out a player's income on demand, at most once per two hours. One ChangeUser callback works
 * on the player's row: it checks ownership and the waiting time, computes the current income, adds
 * what was pending from passive accrual, and stores the new balances. Each outcome that is not an
 * error leaves its text in reply, which AnswerInside sends once the callback has decided.
 */
#include <chrono>
#include <string>
#include <vector>

#include "database/psql/store.h"
#include "plugins/answer_inside.h"
#include "plugins/economy/commands.h"
#include "plugins/economy/income.h"
#include "utils/humanize.h"

namespace plugins::economy {

namespace psql = database::psql;

namespace {

// A passive accrual sets IncomeTime two hours into the past, exactly this interval, so the player
// can collect right after it.
constexpr std::chrono::hours kCollectInterval{2};

std::string WaitText(int64_t left) {
  // left is in seconds: 3725 gives 1 hour, 62 - 60 = 2 minutes and 5 seconds, shown as 01:02:05.
  const long long hours = left / 3600;
  return Sprintf("Приходи через %02lld:%02lld:%02lld", hours, static_cast<long long>(left / 60 - hours * 60),
                 static_cast<long long>(left % 60));
}

}  // namespace

void collect(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  std::string reply;
  const utils::Status err = psql::ChangeUser(
      ctx.FromID, SenderFirstName(ctx),
      plugins::AnswerInside(
          [&reply](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
            // The callback may run again after a rolled-back attempt, so text from the earlier run
            // must not survive.
            reply.clear();
            if (!OwnsIncomeItem(user)) {
              reply = "Нечего собирать!";
              // kDiscard leaves the row as it was but is no error, so the reply still goes out.
              return {psql::Change::kDiscard, std::nullopt};
            }
            const utils::TimePoint now = utils::Now();
            const utils::TimePoint ready = user.IncomeTime + kCollectInterval;
            if (now < ready) {
              reply = WaitText(RoundedSeconds(ready - now));
              return {psql::Change::kDiscard, std::nullopt};
            }

            auto [waifus, waifusErr] = tx.GetUserWaifus(user.ID);
            if (waifusErr) return {{}, waifusErr};
            auto [income, incomeErr] = ComputeIncome(user, waifus);
            if (incomeErr) return {{}, incomeErr};

            std::vector<std::string> incomeText;
            // These checks only choose what the text mentions: a money income of 0.60 is not
            // listed, yet it is added to the balance below.
            if (income.Money.IntPart() > 0) incomeText.push_back(utils::DecimalComma(income.Money) + "¥");
            if (income.Exp.IntPart() > 0) {
              incomeText.push_back(Sprintf("%lld опыта", static_cast<long long>(income.Exp.IntPart())));
            }
            if (income.Btc.ToDouble() > 0) incomeText.push_back(Sprintf("%.6f₿", income.Btc.ToDouble()));

            // What the passive-income task held for the player; a money part below 1 stays pending.
            std::vector<std::string> passiveIncomeText;
            // Once the whole part reaches 1, the fraction is paid too: 12.75 adds 12.75 and resets
            // the field, while 0.40 waits for later accruals.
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
            // Experience is whole, so 7.9 adds 7 and the fraction is dropped. The level is derived
            // afterwards, when pending and current experience are both in.
            user.Exp = SaturatingAdd(user.Exp, income.Exp.IntPart());
            user.Level = psql::CountLevel(user.Exp).first;
            user.BTC = user.BTC.Add(income.Btc);
            user.IncomeTime = now;

            std::vector<std::string> lines = {Sprintf("Ты собрал %s.", Join(incomeText, ", ").c_str())};
            if (!passiveIncomeText.empty()) {
              lines.push_back(Sprintf("Пока тебя не было, было собрано %s.", Join(passiveIncomeText, ", ").c_str()));
            }
            lines.emplace_back("Приходи через 02:00:00");
            reply = Join(lines, "\n");
            return {psql::Change::kSave, std::nullopt};
          },
          [&] { ctx.Answer(reply); }));
  // AnswerInside sends nothing for a failed change, so this is the player's only answer in that
  // case.
  if (err) return ctx.Error(*err);
}

}  // namespace plugins::economy
