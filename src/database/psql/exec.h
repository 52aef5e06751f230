// What every store operation shares: statement parameters, diagnostic lines,
// the pooled connection with its retry, and the answer of a lost commit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/outage_wait.h"
#include "database/postgres.h"
#include "database/psql/statements.h"
#include "utils/error.h"

namespace database::psql::detail {

// A locked change is run this often in all on a serialization failure or a
// deadlock, after a pause that doubles from kOutagePauseFirst (the first
// re-run comes at once). A connection lost before its commit, or a server
// read-only or going away, is waited out instead (database/outage_wait.h).
constexpr int kChangeAttempts = 5;

using Params = std::vector<std::optional<std::string>>;

// Parameter texts.
std::string Int(int64_t v);
std::optional<std::string> OptInt(const std::optional<int64_t>& v);
std::string Bool(bool v);

// The parameters as libpq takes them, C strings: a NUL inside a text (a
// player's name may hold one) would end it there, so each NUL becomes
// U+FFFD and the rest of the text is kept.
Params WithoutNul(const Params& params);
// The same in place.
void ReplaceNul(Params& params);

std::string DescribeParams(const Params& params);
// One diagnostic line on standard output, in one write.
void Diagnose(const Statement& stmt, const Params& params, std::chrono::steady_clock::duration took, size_t rows,
              const std::string& error);
// message with the pool's secrets taken out.
std::string Scrubbed(const std::string& message);
void DiagnoseNotFound(const Statement& stmt, const Params& params);
// The line that says stmt was prepared again because its plan no longer fit
// (why: the server's message). Written once a minute at most per statement,
// however many connections prepare it again.
void DiagnosePreparedAgain(const Statement& stmt, const std::string& why);

utils::Error ErrorOf(const std::exception& e);

// Waiting policy for a commit whose answer was lost: its transaction is looked
// up on a fresh connection to the server that takes writes now (not a
// standby), this often while it is still in progress, for at most the pool's
// failover wait and never less than kInDoubtWait.
constexpr std::chrono::milliseconds kInDoubtPoll{20};
constexpr std::chrono::milliseconds kInDoubtWait{5000};

// The outcome of a commit whose answer was lost (lost: the error that lost
// it), by the id of its transaction: Ok when it committed, an error saying
// the change was not saved when it was rolled back (or the server that takes
// writes now never saw it: a failover lost it; notSaved is then set, and the
// change may run again), and an error of kind kInDoubt when it cannot be told.
utils::Status ResolveInDoubt(const std::string& txid, const utils::Error& lost, bool* notSaved = nullptr);

// Runs op(lease) on a pooled connection; exceptions become error values. An
// error of kind kBroken (the connection was lost or its server is read-only
// or going away, and op has sent no COMMIT: an op that did returns kInDoubt
// instead), like a connection the pool could not open, is waited out: op runs
// again on a fresh connection (OutageWait, for the pool's failover wait). A
// timeout is never tried again: the caller has waited long enough.
template <class Op>
utils::Status WithConnection(Op&& op) {
  auto pool = PostgresDatabase;
  if (!pool)
    return utils::Error("PostgreSQL is not connected", utils::ErrorKind::kGeneric, utils::ErrorSource::kDatabase);
  OutageWait outage(pool->FailoverWait());
  for (;;) {
    utils::Status last;
    {
      auto [lease, err] = pool->Acquire();
      if (err) {
        last = err;
      } else {
        try {
          last = op(lease);
        } catch (const std::exception& e) {
          return ErrorOf(e);
        }
        if (last && last->Kind() == utils::ErrorKind::kBroken) lease.MarkBroken();
      }
    }  // the connection goes back before the pause
    if (!last || last->Kind() != utils::ErrorKind::kBroken || !outage.Pause()) return last;
  }
}

}  // namespace database::psql::detail
