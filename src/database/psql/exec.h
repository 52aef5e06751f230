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
#include "database/postgres.h"
#include "database/psql/statements.h"
#include "utils/error.h"

namespace database::psql::detail {

// A locked change is re-run this often on a serialization failure, a deadlock
// or a connection lost before its commit.
constexpr int kChangeAttempts = 5;
// A plain operation is re-run once on a connection lost before its end (the
// pooled connection had gone away while idle).
constexpr int kOperationAttempts = 2;

using Params = std::vector<std::optional<std::string>>;

// Parameter texts.
std::string Int(int64_t v);
std::optional<std::string> OptInt(const std::optional<int64_t>& v);
std::string Bool(bool v);

// The parameters as libpq takes them, C strings: a NUL inside a text (a
// player's name may hold one) would end it there, so each NUL becomes
// U+FFFD and the rest of the text is kept.
Params WithoutNul(const Params& params);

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
// up on a fresh connection this often, until it is no longer in progress, for
// at most kInDoubtWait.
constexpr std::chrono::milliseconds kInDoubtPoll{20};
constexpr std::chrono::milliseconds kInDoubtWait{5000};

// The outcome of a commit whose answer was lost (lost: the error that lost
// it), by the id of its transaction: Ok when it committed, an error saying
// the change was not saved when it was rolled back, and an error of kind
// kInDoubt when it cannot be told.
utils::Status ResolveInDoubt(const std::string& txid, const utils::Error& lost);

// Runs op(lease) on a pooled connection; exceptions become error values. An
// error of kind kBroken (the connection was lost, and op has sent no COMMIT:
// an op that did returns kInDoubt instead) drops the connection and op is
// tried again once on a fresh one. A timeout is never tried again: the
// caller has waited long enough.
template <class Op>
utils::Status WithConnection(Op&& op) {
  auto pool = PostgresDatabase;
  if (!pool)
    return utils::Error("PostgreSQL is not connected", utils::ErrorKind::kGeneric, utils::ErrorSource::kDatabase);
  utils::Status last;
  for (int attempt = 0; attempt < kOperationAttempts; ++attempt) {
    auto [lease, err] = pool->Acquire();
    if (err) return err;
    try {
      last = op(lease);
    } catch (const std::exception& e) {
      return ErrorOf(e);
    }
    if (!last || last->Kind() != utils::ErrorKind::kBroken) return last;
    lease.MarkBroken();
  }
  return last;
}

}  // namespace database::psql::detail
