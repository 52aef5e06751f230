// The pipeline round trip over libpq, every wait bounded.
#include "database/psql/trip.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "database/pg_wait.h"

namespace database::psql::detail {

namespace {

// The libpq names of the store's statements.
const std::string& PipelineName(const Statement& stmt) { return stmt.pipelineName; }

// Parameters at most this many are handed to libpq from the stack.
constexpr size_t kStackParams = 32;

// A statement of a trip slower than this is reported like a slow statement.
constexpr std::chrono::milliseconds kSlowTrip{200};
// A trip prepares its statements again at most this often in one Run.
constexpr int kPrepareAgainLimit = 3;

// feature_not_supported: what PostgreSQL answers when a prepared statement's
// result columns changed type under it ("cached plan must not change result
// type"). Nothing else the store's statements do raises it.
bool IsStalePlan(const std::string& sqlstate) { return sqlstate == "0A000"; }

// The transaction commands go prepared once per connection like every other
// statement, so the server does not parse them again for each change.
const Statement kBegin{"psql_begin", "BEGIN"};
const Statement kCommit{"psql_commit", "COMMIT"};
const Statement kRollback{"psql_rollback", "ROLLBACK"};

const Statement* PreparedCommand(const char* sql) {
  for (const Statement* s : {&kBegin, &kCommit, &kRollback}) {
    if (std::strcmp(sql, s->sql.c_str()) == 0) return s;
  }
  return nullptr;
}

std::string LateMessage(std::chrono::milliseconds timeout) {
  return "PostgreSQL did not answer within " + std::to_string(timeout.count()) + " ms";
}

}  // namespace

SqlStateClass ClassifySqlState(std::string_view sqlstate) {
  if (sqlstate == "40001" || sqlstate == "40P01") return SqlStateClass::kConflict;
  if (sqlstate == "25006" || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03") {
    return SqlStateClass::kUnavailable;
  }
  if (sqlstate.size() == 5 && sqlstate.substr(0, 2) == "08") return SqlStateClass::kUnavailable;
  return SqlStateClass::kFinal;
}

void PqResult::Clear::operator()(pg_result* r) const { PQclear(r); }

PqResult::PqResult(pg_result* r) : r_(r) {}

int PqResult::Rows() const { return r_ ? PQntuples(r_.get()) : 0; }
int PqResult::Columns() const { return r_ ? PQnfields(r_.get()) : 0; }
bool PqResult::IsNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
std::string_view PqResult::Text(int row, int col) const {
  return std::string_view(PQgetvalue(r_.get(), row, col), static_cast<size_t>(PQgetlength(r_.get(), row, col)));
}
std::string PqResult::Name(int col) const {
  const char* name = PQfname(r_.get(), col);
  return name ? name : "";
}
int64_t PqResult::Affected() const {
  if (!r_) return 0;
  const char* n = PQcmdTuples(r_.get());
  return n && *n ? std::stoll(n) : 0;
}

Trip::Trip(PostgresPool::Lease& lease) : lease_(lease) { items_.reserve(kReservedItems); }

size_t Trip::Add(const Statement& stmt, const Params& params) { return Add(stmt, Params(params)); }

size_t Trip::Add(const Statement& stmt, Params&& params) {
  Item item;
  item.stmt = &stmt;
  item.params = std::move(params);
  ReplaceNul(item.params);
  item.prepare = lease_.MarkRawPrepared(PipelineName(stmt));
  items_.push_back(std::move(item));
  return items_.size() - 1;
}

size_t Trip::AddCommand(const char* sql) {
  Item item;
  item.command = sql;
  if (const Statement* prepared = PreparedCommand(sql)) {
    item.stmt = prepared;
    item.prepare = lease_.MarkRawPrepared(PipelineName(*prepared));
  }
  items_.push_back(std::move(item));
  return items_.size() - 1;
}

TripStatus Trip::Fail(TripStatus status, const std::string& message) {
  if (error_.empty()) error_ = Scrubbed(message);
  // A lost connection is the first sign of a server that went away: the
  // pool's other connections to it go as well.
  if (status == TripStatus::kConnection) lease_.MarkServerGone(error_);
  if (status == TripStatus::kTimeout) lease_.MarkTimedOut();
  status_ = status;
  return status;
}

utils::Error Trip::Failure() const {
  switch (status_) {
    case TripStatus::kTimeout:
      return utils::Error(error_, utils::ErrorKind::kTimeout, utils::ErrorSource::kDatabase);
    case TripStatus::kConnection:
    case TripStatus::kUnavailable:
      return utils::Error(error_, utils::ErrorKind::kBroken, utils::ErrorSource::kDatabase);
    default:
      return utils::Error(error_, utils::ErrorKind::kGeneric, utils::ErrorSource::kDatabase);
  }
}

bool Trip::Unprepare(const Statement& stmt) {
  lease_.ForgetRawPrepared(PipelineName(stmt));
  const std::string sql = "DEALLOCATE " + PipelineName(stmt);
  const CommandOutcome out = RunCommandBy(lease_.Raw(), sql.c_str(), WaitClock::now() + lease_.Timeout());
  if (out.wait == WaitOutcome::kDone) return true;  // a failure: it was not prepared after all
  lease_.MarkBroken();
  return false;
}

TripStatus Trip::Run() {
  if (lease_.Broken()) {
    // Not a new sign of anything: the failure that broke it has been told.
    for (Item& item : items_) item.result = PqResult();
    error_ = "the connection was closed after an earlier failure";
    status_ = TripStatus::kConnection;
    return status_;
  }
  // The trip holds its whole transaction when none was open before it: then
  // a failure has undone everything it did, and it may simply run again.
  const bool ownTransaction = PQtransactionStatus(lease_.Raw()) == PQTRANS_IDLE;
  for (int again = 0;; ++again) {
    const TripStatus status = RunOnce();
    if (!stale_) return status;
    const Statement& stmt = *items_[*stale_].stmt;
    if (!Unprepare(stmt)) return Fail(TripStatus::kConnection, PQerrorMessage(lease_.Raw()));
    DiagnosePreparedAgain(stmt, error_);
    if (!ownTransaction) {
      status_ = TripStatus::kRetry;  // the caller's transaction is over: it runs again
      return status_;
    }
    if (again + 1 >= kPrepareAgainLimit) return status;
    for (Item& item : items_) {
      if (item.stmt) item.prepare = lease_.MarkRawPrepared(PipelineName(*item.stmt));
    }
  }
}

TripStatus Trip::RunOnce() {
  PGconn* conn = lease_.Raw();
  for (Item& item : items_) item.result = PqResult();
  error_.clear();
  sqlstate_.clear();
  stale_.reset();
  status_ = TripStatus::kOk;
  const auto start = WaitClock::now();
  const auto until = start + lease_.Timeout();
  // A statement not prepared because the trip failed before its prepare ran
  // is prepared again next time.
  auto forgetUnprepared = [&](size_t from) {
    for (size_t i = from; i < items_.size(); ++i) {
      if (items_[i].prepare) lease_.ForgetRawPrepared(PipelineName(*items_[i].stmt));
    }
  };
  // A trip that got no answer in time: the first statement's diagnostic line
  // says so, and the connection is closed.
  auto late = [&](size_t from) {
    forgetUnprepared(from);
    const std::string message = LateMessage(lease_.Timeout());
    for (const Item& item : items_) {
      if (item.command) continue;
      Diagnose(*item.stmt, item.params, WaitClock::now() - start, 0, message);
      break;
    }
    return Fail(TripStatus::kTimeout, message);
  };
  if (PQenterPipelineMode(conn) != 1) {
    forgetUnprepared(0);
    return Fail(TripStatus::kConnection, PQerrorMessage(conn));
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& item = items_[i];
    int sent = 0;
    if (item.stmt) {
      const std::string& name = PipelineName(*item.stmt);
      const char* onStack[kStackParams];
      std::vector<const char*> onHeap;
      const char** values = onStack;
      if (item.params.size() > kStackParams) {
        onHeap.resize(item.params.size());
        values = onHeap.data();
      }
      for (size_t p = 0; p < item.params.size(); ++p) {
        values[p] = item.params[p] ? item.params[p]->c_str() : nullptr;
      }
      sent = (!item.prepare || PQsendPrepare(conn, name.c_str(), item.stmt->sql.c_str(), 0, nullptr)) &&
             PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(item.params.size()), values, nullptr, nullptr, 0);
    } else {
      sent = PQsendQueryParams(conn, item.command, 0, nullptr, nullptr, nullptr, nullptr, 0);
    }
    if (!sent) {
      forgetUnprepared(0);
      return Fail(TripStatus::kConnection, PQerrorMessage(conn));
    }
  }
  if (PQpipelineSync(conn) != 1) {
    forgetUnprepared(0);
    return Fail(TripStatus::kConnection, PQerrorMessage(conn));
  }
  if (const WaitOutcome w = FlushBy(conn, until); w != WaitOutcome::kDone) {
    if (w == WaitOutcome::kLate) return late(0);
    forgetUnprepared(0);
    return Fail(TripStatus::kConnection, PQerrorMessage(conn));
  }

  TripStatus status = TripStatus::kOk;
  // One command's result, then the NULL that ends it.
  auto readOne = [&](PqResult* keep, size_t item, bool isPrepare) -> WaitOutcome {
    if (const WaitOutcome w = AwaitResultBy(conn, until); w != WaitOutcome::kDone) return w;
    PGresult* r = PQgetResult(conn);
    if (!r) return PQstatus(conn) == CONNECTION_OK ? WaitOutcome::kDone : WaitOutcome::kDead;
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_FATAL_ERROR) {
      const std::string message = PQresultErrorMessage(r);
      const char* field = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      const std::string sqlstate = field ? field : "";
      if (status == TripStatus::kOk) {
        switch (ClassifySqlState(sqlstate)) {
          case SqlStateClass::kConflict:
            status = TripStatus::kRetry;
            break;
          case SqlStateClass::kUnavailable:
            status = TripStatus::kUnavailable;
            break;
          case SqlStateClass::kFinal:
            status = TripStatus::kFailed;
            break;
        }
        error_ = Scrubbed(message);
        sqlstate_ = sqlstate;
        if (!isPrepare && !items_[item].command && IsStalePlan(sqlstate)) stale_ = item;
      }
      if (!items_[item].command) {
        Diagnose(*items_[item].stmt, items_[item].params, WaitClock::now() - start, 0, Scrubbed(message));
      }
    }
    if (isPrepare && st != PGRES_COMMAND_OK) lease_.ForgetRawPrepared(PipelineName(*items_[item].stmt));
    if (keep && st != PGRES_FATAL_ERROR && st != PGRES_PIPELINE_ABORTED) {
      *keep = PqResult(r);
    } else {
      PQclear(r);
    }
    if (PQstatus(conn) != CONNECTION_OK) return WaitOutcome::kDead;
    if (const WaitOutcome w = AwaitResultBy(conn, until); w != WaitOutcome::kDone) return w;
    PGresult* end = PQgetResult(conn);
    if (end) PQclear(end);
    return PQstatus(conn) == CONNECTION_OK ? WaitOutcome::kDone : WaitOutcome::kDead;
  };
  for (size_t i = 0; i < items_.size(); ++i) {
    WaitOutcome w = WaitOutcome::kDone;
    if (items_[i].prepare) w = readOne(nullptr, i, true);
    if (w == WaitOutcome::kDone) w = readOne(&items_[i].result, i, false);
    if (w == WaitOutcome::kLate) return late(i + 1);
    if (w != WaitOutcome::kDone) {
      forgetUnprepared(i + 1);
      stale_.reset();
      return Fail(TripStatus::kConnection, error_.empty() ? PQerrorMessage(conn) : error_);
    }
  }
  if (const WaitOutcome w = AwaitResultBy(conn, until); w != WaitOutcome::kDone) {
    if (w == WaitOutcome::kLate) return late(items_.size());
    return Fail(TripStatus::kConnection, PQerrorMessage(conn));
  }
  PGresult* sync = PQgetResult(conn);
  const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  if (sync) PQclear(sync);
  if (!synced || PQexitPipelineMode(conn) != 1) {
    stale_.reset();
    return Fail(TripStatus::kConnection, PQerrorMessage(conn));
  }

  const auto took = WaitClock::now() - start;
  if (took > kSlowTrip) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (!items_[i].command) Diagnose(*items_[i].stmt, items_[i].params, took, items_[i].result.Rows(), "");
    }
  }
  if (status != TripStatus::kOk && PQtransactionStatus(conn) == PQTRANS_INERROR) {
    // The trip's transaction failed: end it, so the connection is clean again.
    const CommandOutcome r = RunCommandBy(conn, "ROLLBACK", WaitClock::now() + lease_.Timeout());
    if (r.wait != WaitOutcome::kDone || r.failed) {
      stale_.reset();
      lease_.MarkBroken();
    }
  }
  if (status == TripStatus::kUnavailable) {
    // A read-only or departing server: this connection and the pool's idle
    // ones are of no more use; a fresh one finds the server that takes writes.
    stale_.reset();
    lease_.MarkServerGone(error_);
  } else if (status == TripStatus::kOk) {
    lease_.MarkAnswered();
  }
  status_ = status;
  return status;
}

utils::Status RunOne(PostgresPool::Lease& lease, const Statement& stmt, const Params& params, PqResult& out) {
  Trip trip(lease);
  const size_t at = trip.Add(stmt, params);
  if (trip.Run() != TripStatus::kOk) return trip.Failure();
  out = trip.TakeResult(at);
  return utils::Ok();
}

}  // namespace database::psql::detail
