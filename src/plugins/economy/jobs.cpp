/*
 * Lists the jobs and lets a player take one by its number. vacancies prints the IDs that getAJob
 * expects as its first argument. getAJob parses that ID, loads the job and compares levels inside
 * one player change, so the check and the assignment see the same row. A level that is too low
 * gets an ordinary reply, while a bad number or a failed lookup ends the change as an error.
 */
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "database/psql/store.h"
#include "plugins/answer_inside.h"
#include "plugins/economy/commands.h"
#include "plugins/markdown.h"

namespace plugins::economy {

namespace psql = database::psql;

namespace {

// A signed decimal integer, the whole text; the error names the rejected text.
utils::Result<int64_t> ParseJobID(const std::string& text) {
  std::string_view digits = text;
  // from_chars accepts a leading minus but no plus, so the plus is removed by hand: "+5" is parsed
  // as "5".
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
  // Parsing stops at the first character that is no digit, so "12abc" yields 12 with ptr before
  // end and is rejected here.
  if (ec != std::errc() || ptr != end) return {0, notANumber};
  return {value, std::nullopt};
}

}  // namespace

void vacancies(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  auto [works, err] = psql::GetAllWorks();
  if (err) return ctx.Error(*err);
  std::vector<std::string> lines = {"Список вакансий:"};
  for (const auto& job : works) {
    lines.push_back(Sprintf("%lld) %s", static_cast<long long>(job.ID), EscapeMarkdown(job.Name).c_str()));
  }
  ctx.Answer(Join(lines, "\n"));
}

void getAJob(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  if (ctx.Args.empty()) return ctx.Answer("Недостаточно аргументов");
  // Copied so that the callback parses the same text on every attempt.
  const std::string arg = ctx.Args.front();
  std::string reply;
  const utils::Status err =
      psql::ChangeUser(ctx.FromID, SenderFirstName(ctx),
                       plugins::AnswerInside(
                           [&](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
                             // A repeated attempt starts without the reply of the previous one.
                             reply.clear();
                             auto [id, parseErr] = ParseJobID(arg);
                             if (parseErr) return {{}, parseErr};
                             auto [job, jobErr] = tx.GetWorkById(id);
                             if (jobErr) return {{}, jobErr};
                             if (user.Level < job.RequiredLevel) {
                               reply = "Уровень слишком низкий для этой работы!";
                               // Nothing is saved, but the refusal is still sent because the
                               // change did not fail.
                               return {psql::Change::kDiscard, std::nullopt};
                             }
                             // The key and the loaded job are set together, so the user object
                             // never pairs one job's ID with another's data.
                             user.WorkID = id;
                             user.Work = std::move(job);
                             reply = "Ты успешно устроился на работу!";
                             return {psql::Change::kSave, std::nullopt};
                           },
                           [&] { ctx.Answer(reply); }));
  // Covers parse, lookup and store errors alike; none of them has produced a reply yet.
  if (err) return ctx.Error(*err);
}

}  // namespace plugins::economy
