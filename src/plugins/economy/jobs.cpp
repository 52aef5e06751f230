/*
 * Lists the jobs and lets a player take one by its ID. Listing needs no player row, while taking a
 * job parses the argument, loads the job and applies TakeJob inside one change of the sender's
 * row. The change leaves its text in reply for the second lambda to send, and errors go to
 * ctx.Error.
 */
#include <string>
#include <utility>
#include <vector>

#include "database/psql/store.h"
#include "plugins/answer_inside.h"
#include "plugins/economy/commands.h"
#include "plugins/economy/work_rule.h"
#include "plugins/markdown.h"

namespace plugins::economy {

namespace psql = database::psql;

void vacancies(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  auto [works, err] = psql::GetAllWorks();
  if (err) return ctx.Error(*err);
  std::vector<std::string> lines = {"Список вакансий:"};
  for (const auto& job : works) {
    lines.push_back(Sprintf("%lld) %s", static_cast<long long>(job.ID), EscapeMarkdown(job.Name).c_str()));
  }
  ctx.Answer(Join(lines, "\n"));
}

void getAJob(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db) {
  // Checked before the change is opened, and it keeps front() below from being called on an empty
  // list.
  if (ctx.Args.empty()) return ctx.Answer("Недостаточно аргументов");
  const std::string arg = ctx.Args.front();
  std::string reply;
  const utils::Status err =
      psql::ChangeUser(db.Scope, ctx.FromID, SenderFirstName(ctx),
                       plugins::AnswerInside(
                           [&](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
                             reply.clear();
                             auto [id, parseErr] = ParseJobID(arg);
                             if (parseErr) return {{}, parseErr};
                             auto [job, jobErr] = tx.GetWorkById(id);
                             if (jobErr) return {{}, jobErr};
                             Decision taken = TakeJob(user, std::move(job));
                             reply = std::move(taken.reply);
                             // A refusal is not an error: the row change is dropped, but the text
                             // from TakeJob is still the reply.
                             return {taken.save ? psql::Change::kSave : psql::Change::kDiscard, std::nullopt};
                           },
                           [&] { ctx.Answer(reply); }));
  if (err) return ctx.Error(*err);
}

}  // namespace plugins::economy
