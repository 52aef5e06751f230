/*
 * Runs one collect for the sender inside a change of their player row. The wait check comes first;
 * a player who may collect has their waifus read through the same transaction and is then
 * credited. Both lambdas share reply: the change fills it and the second one sends it. A failed
 * step ends the change with its error, which is answered instead.
 */
#include <string>
#include <utility>

#include "database/psql/store.h"
#include "plugins/answer_inside.h"
#include "plugins/economy/collect_rule.h"
#include "plugins/economy/commands.h"
#include "utils/clock.h"

namespace plugins::economy {

namespace psql = database::psql;

void collect(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db) {
  std::string reply;
  const utils::Status err =
      psql::ChangeUser(db.Scope, ctx.FromID, SenderFirstName(ctx),
                       plugins::AnswerInside(
                           [&reply](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
                             reply.clear();
                             // One clock reading serves the check and the credit, so IncomeTime
                             // becomes the very moment that passed the check.
                             const utils::TimePoint now = utils::Now();
                             if (auto wait = CollectWaitReply(user, now)) {
                               reply = std::move(*wait);
                               return {psql::Change::kDiscard, std::nullopt};
                             }
                             auto [waifus, waifusErr] = tx.GetUserWaifus(user.ID);
                             if (waifusErr) return {{}, waifusErr};
                             auto [collected, collectErr] = CreditCollect(user, waifus, now);
                             if (collectErr) return {{}, collectErr};
                             reply = std::move(collected);
                             return {psql::Change::kSave, std::nullopt};
                           },
                           [&] { ctx.Answer(reply); }));
  if (err) return ctx.Error(*err);
}

}  // namespace plugins::economy
