/*
 * Pays the sender for one round of work inside a change of their player row. The steps run in
 * order: the wait check, the base pay drawn with utils::RandRange, the waifus read through the
 * same transaction, and the credit that uses both. Only a completed credit returns kSave. The
 * reply is filled by the change and sent by the second lambda.
 */
#include <string>
#include <utility>

#include "database/psql/store.h"
#include "plugins/answer_inside.h"
#include "plugins/economy/commands.h"
#include "plugins/economy/work_rule.h"
#include "utils/clock.h"
#include "utils/rand.h"

namespace plugins::economy {

namespace psql = database::psql;

void work(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db) {
  std::string reply;
  const utils::Status err =
      psql::ChangeUser(db.Scope, ctx.FromID, SenderFirstName(ctx),
                       plugins::AnswerInside(
                           [&reply](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
                             // reply outlives a single run of this lambda, so it is emptied first
                             // and no text of an earlier run can remain.
                             reply.clear();
                             const utils::TimePoint now = utils::Now();
                             if (auto wait = WorkWaitReply(user, now)) {
                               reply = std::move(*wait);
                               return {psql::Change::kDiscard, std::nullopt};
                             }
                             // The pay is settled before the waifus are read, so a player without
                             // a valid pay costs no further query.
                             auto [pay, payErr] = BaseWorkPay(user, utils::RandRange);
                             if (payErr) return {{}, payErr};
                             auto [waifus, waifusErr] = tx.GetUserWaifus(user.ID);
                             if (waifusErr) return {{}, waifusErr};
                             auto [paid, creditErr] = CreditWork(user, std::move(pay), waifus, now);
                             if (creditErr) return {{}, creditErr};
                             reply = std::move(paid);
                             return {psql::Change::kSave, std::nullopt};
                           },
                           [&] { ctx.Answer(reply); }));
  if (err) return ctx.Error(*err);
}

}  // namespace plugins::economy
