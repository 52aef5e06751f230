// One round trip of the store: statements sent together and answered in one
// go (libpq's pipeline mode), every send and read bounded by the lease's
// timeout. A statement whose prepared plan no longer fits its table (an
// operator changed a column's type) is prepared again and the trip run once
// more when it held the whole of its transaction; inside a transaction that
// began before it, the caller is asked to run the transaction again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/postgres.h"
#include "database/psql/exec.h"
#include "database/psql/statements.h"
#include "utils/error.h"

struct pg_result;  // libpq's PGresult

namespace database::psql::detail {

// One statement's result rows, as text.
class PqResult {
 public:
  PqResult() = default;
  explicit PqResult(pg_result* r);
  PqResult(PqResult&&) = default;
  PqResult& operator=(PqResult&&) = default;

  int Rows() const;
  int Columns() const;
  bool IsNull(int row, int col) const;
  std::string_view Text(int row, int col) const;
  std::string Name(int col) const;
  // Rows an INSERT, UPDATE or DELETE touched.
  int64_t Affected() const;

 private:
  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> r_;
};

// How a trip ended.
enum class TripStatus {
  kOk,
  kFailed,       // a statement failed; the connection is fine (and rolled back when it held a transaction)
  kRetry,        // a serialization failure, a deadlock or a plan prepared again; rolled back, the
                 // transaction may run again
  kConnection,   // the connection was lost: whatever was sent may or may not have run
  kTimeout,      // no answer within the lease's timeout: the connection is closed, and whatever
                 // was sent may or may not have run
  kUnavailable,  // the server refused it as read-only, shutting down or starting up: rolled back,
                 // nothing ran; the connection is closed (and the pool's idle ones with it), and the
                 // transaction may run again on a fresh connection
};

// What a statement's SQLSTATE says about running it again.
enum class SqlStateClass {
  kFinal,        // the statement's own failure: running it again would fail the same way
  kConflict,     // a serialization failure or a deadlock (40001, 40P01): rolled back, run again
  kUnavailable,  // the server is read-only (25006), shutting down or starting up (57P01, 57P02,
                 // 57P03) or the connection failed (class 08): another server, or this one
                 // later, may take it
};
SqlStateClass ClassifySqlState(std::string_view sqlstate);

class Trip {
 public:
  explicit Trip(PostgresPool::Lease& lease);

  // Queues the prepared statement (prepared on this connection on first
  // use, in the same trip); returns the index of its result.
  size_t Add(const Statement& stmt, const Params& params);
  size_t Add(const Statement& stmt, Params&& params);
  // Queues a statement without parameters: BEGIN, COMMIT and ROLLBACK go
  // prepared once per connection, anything else (schema) as it is.
  size_t AddCommand(const char* sql);

  // Sends everything with one sync and reads every result. After kFailed or
  // kRetry inside a transaction, the transaction has been rolled back. On a
  // lease already broken nothing is sent (kConnection).
  TripStatus Run();

  // A statement's result after Run (the reference holds until the next Add).
  const PqResult& Result(size_t i) const { return items_[i].result; }
  // The result moved out of the trip (Result(i) is empty after).
  PqResult TakeResult(size_t i) { return std::move(items_[i].result); }
  // The failure's message (scrubbed of secrets) after anything but kOk.
  const std::string& Error() const { return error_; }
  // The first failed statement's SQLSTATE; empty when none failed on the server.
  const std::string& SqlState() const { return sqlstate_; }
  // The failure as an error value of its kind: kTimeout for kTimeout,
  // kBroken for kConnection and kUnavailable, generic otherwise.
  utils::Error Failure() const;

 private:
  struct Item {
    const Statement* stmt = nullptr;  // for a command, its prepared form if it has one
    const char* command = nullptr;    // set for a command (BEGIN, COMMIT, ROLLBACK, schema)
    Params params;
    bool prepare = false;
    PqResult result;  // set by Run
  };
  // Items room is made for at once: a change's trips hold fewer.
  static constexpr size_t kReservedItems = 8;
  TripStatus Fail(TripStatus status, const std::string& message);
  // One send and read of every item. A statement refused because its
  // prepared plan no longer fits ends it with kFailed and stale_ naming it.
  TripStatus RunOnce();
  // Drops the stale statement's plan on the (idle) connection.
  bool Unprepare(const Statement& stmt);

  PostgresPool::Lease& lease_;
  std::vector<Item> items_;
  std::string error_;
  std::string sqlstate_;
  TripStatus status_ = TripStatus::kOk;
  std::optional<size_t> stale_;
};

// One statement in a trip of its own: its result in out, or the trip's failure.
utils::Status RunOne(PostgresPool::Lease& lease, const Statement& stmt, const Params& params, PqResult& out);

}  // namespace database::psql::detail
