// Running one prepared statement: its parameters, its diagnostic line, the
// error values of library exceptions, and the pooled connection with retry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <pqxx/pqxx>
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

std::string DescribeParams(const Params& params);
// One diagnostic line on standard output, in one write.
void Diagnose(const Statement& stmt, const Params& params, std::chrono::steady_clock::duration took, size_t rows,
              const std::string& error);
// message with the pool's secrets taken out.
std::string Scrubbed(const std::string& message);
// Runs one prepared statement in tx, reporting failures and slow runs.
pqxx::result Run(PostgresPool::Lease& lease, pqxx::transaction_base& tx, const Statement& stmt, const Params& params);
void DiagnoseNotFound(const Statement& stmt, const Params& params);

utils::Error ErrorOf(const std::exception& e);

// Waiting policy for a commit whose answer was lost: its transaction is looked
// up on a fresh connection this often, until it is no longer in progress, for
// at most kInDoubtWait.
constexpr std::chrono::milliseconds kInDoubtPoll{20};
constexpr std::chrono::milliseconds kInDoubtWait{5000};

// The outcome of a commit whose answer was lost, by the id of its transaction:
// Ok when it committed, an error saying the change was not saved when it was
// rolled back, lost when it cannot be told.
utils::Status ResolveInDoubt(const std::string& txid, const utils::Error& lost);

// Runs op(lease) on a pooled connection; library exceptions become error
// values. A connection that broke is dropped and op is tried again once on a
// fresh one (nothing was committed when broken_connection is thrown).
template <class Op>
utils::Status WithConnection(Op&& op) {
  auto pool = PostgresDatabase;
  if (!pool) return utils::Error("PostgreSQL is not connected");
  utils::Status last;
  for (int attempt = 0; attempt < kOperationAttempts; ++attempt) {
    auto [lease, err] = pool->Acquire();
    if (err) return err;
    try {
      return op(lease);
    } catch (const pqxx::broken_connection& e) {
      lease.MarkBroken();
      last = ErrorOf(e);
    } catch (const pqxx::in_doubt_error& e) {
      lease.MarkBroken();
      return ErrorOf(e);
    } catch (const std::exception& e) {
      return ErrorOf(e);
    }
  }
  return last;
}

}  // namespace database::psql::detail
