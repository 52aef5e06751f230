// libpq directly where libpqxx 6.4 has no call for it: the statements of a
// transaction sent together and answered in one round trip (pipeline mode).
// Used on a leased connection only while no libpqxx transaction is open on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/postgres.h"
#include "database/psql/exec.h"
#include "database/psql/statements.h"

struct pg_result;  // libpq's PGresult

namespace database::psql::detail {

// One statement's result rows, as text.
class PqResult {
 public:
  PqResult() = default;
  explicit PqResult(pg_result* r);

  int Rows() const;
  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;
  std::string Name(int col) const;
  // Rows an INSERT, UPDATE or DELETE touched.
  int64_t Affected() const;

 private:
  std::shared_ptr<pg_result> r_;
};

// How a trip ended.
enum class TripStatus {
  kOk,
  kFailed,     // a statement failed; the connection is fine (and rolled back when it held a transaction)
  kRetry,      // a serialization failure or deadlock; rolled back, the transaction may run again
  kConnection  // the connection was lost: whatever was sent may or may not have run
};

class Trip {
 public:
  explicit Trip(PostgresPool::Lease& lease);

  // Queues the prepared statement (prepared on this connection on first
  // use, in the same trip); returns the index of its result.
  size_t Add(const Statement& stmt, const Params& params);
  // Queues a statement without parameters (BEGIN, COMMIT, ROLLBACK).
  size_t AddCommand(const char* sql);
  // Asks the server to send the results so far before it goes on, so a
  // result queued before a COMMIT reaches the client even if the COMMIT's
  // answer never does. Costs no round trip.
  void Flush();

  // Sends everything with one sync and reads every result. After kFailed or
  // kRetry inside a transaction, the transaction has been rolled back.
  TripStatus Run();

  const PqResult& Result(size_t i) const { return results_[i]; }
  // The failure's message (scrubbed of secrets) with kFailed, kRetry, kConnection.
  const std::string& Error() const { return error_; }

 private:
  struct Item {
    const Statement* stmt = nullptr;  // nullptr for a command
    const char* command = nullptr;
    Params params;
    bool prepare = false;
    bool flushAfter = false;
  };
  TripStatus Fail(TripStatus status, const std::string& message);

  PostgresPool::Lease& lease_;
  std::vector<Item> items_;
  std::vector<PqResult> results_;
  std::string error_;
};

}  // namespace database::psql::detail
