/*
 * Pays a player for one work, at most once per cooldown. The callback given to ChangeUser checks
 * the waiting time, draws experience, scales it and the money by the group's multiplier and the
 * bonuses of the player's waifus, then writes the new totals into the row. It also fills the
 * reply, which a second callback sends. Any error returns before the row's fields are touched.
 */
#include <chrono>
#include <string>

#include "database/psql/store.h"
#include "plugins/answer_inside.h"
#include "plugins/economy/commands.h"
#include "utils/humanize.h"
#include "utils/rand.h"

namespace plugins::economy {

namespace psql = database::psql;

namespace {

constexpr std::chrono::minutes kWorkCooldown{10};

// The experience drawn for one work: MinExp when the job's range is empty.
int64_t DrawExp(const psql::Work& job) {
  // Keeps RandRange from getting an empty or reversed range: with MinExp 5 and MaxExp 3 the result
  // is 5.
  if (job.MaxExp <= job.MinExp) return job.MinExp;
  return utils::RandRange(job.MinExp, job.MaxExp);
}

}  // namespace

void work(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  std::string reply;
  const utils::Status err =
      psql::ChangeUser(ctx.FromID, SenderFirstName(ctx),
                       plugins::AnswerInside(
                           [&reply](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
                             // The reply lives outside the callback, so a repeated run must not
                             // inherit text from an earlier one.
                             reply.clear();
                             const utils::TimePoint now = utils::Now();
                             const utils::TimePoint ready = user.WorkTime + kWorkCooldown;
                             // At exactly the ready time the player may work again. Otherwise the
                             // wait is shown as minutes and seconds: 545 seconds left gives 09:05.
                             if (now < ready) {
                               const int64_t left = RoundedSeconds(ready - now);
                               reply = Sprintf("Приходи через %02lld:%02lld", static_cast<long long>(left / 60),
                                               static_cast<long long>(left % 60));
                               // WorkTime is unchanged on this path, so asking too early does not
                               // restart the cooldown.
                               return {psql::Change::kDiscard, std::nullopt};
                             }
                             if (!user.Group) return {{}, MissingGroupError()};
                             if (!user.Work) return {{}, MissingWorkError()};

                             const utils::Amount& multiplier = user.Group->Multiplier;
                             auto [expToAdd, expErr] = utils::Amount::FromInt(DrawExp(*user.Work)).Mul(multiplier);
                             if (expErr) return {{}, expErr};
                             auto [moneyToAdd, moneyErr] = user.Work->MoneyIncome.Mul(multiplier);
                             if (moneyErr) return {{}, moneyErr};

                             auto [waifus, waifusErr] = tx.GetUserWaifus(user.ID);
                             if (waifusErr) return {{}, waifusErr};
                             // Bonuses compound instead of adding up: two waifus with a money
                             // bonus of 1.5 and 2 turn 100 into 300.
                             for (const auto& waifu : waifus) {
                               auto [exp, e1] = expToAdd.Mul(waifu.ExpBonus);
                               if (e1) return {{}, e1};
                               auto [money, e2] = moneyToAdd.Mul(waifu.MoneyBonus);
                               if (e2) return {{}, e2};
                               expToAdd = std::move(exp);
                               moneyToAdd = std::move(money);
                             }

                             // The fraction is dropped once, after all bonuses: 5 x 1.5 x 1.5 is
                             // 11.25 and gives 11, while cutting after each step would give 10.
                             const int64_t exp = expToAdd.IntPart();
                             user.Exp = SaturatingAdd(user.Exp, exp);
                             user.Balance = user.Balance.Add(moneyToAdd);
                             user.WorkTime = now;
                             // Must follow the update of Exp, since the stored level is derived
                             // from the new total and the profile shows it.
                             user.Level = psql::CountLevel(user.Exp).first;
                             reply = Sprintf("Ты заработал %s¥ и %lld опыта.\nПриходи через 10 минут.",
                                             utils::DecimalComma(moneyToAdd).c_str(), static_cast<long long>(exp));
                             return {psql::Change::kSave, std::nullopt};
                           },
                           [&] { ctx.Answer(reply); }));
  if (err) return ctx.Error(*err);
}

}  // namespace plugins::economy
