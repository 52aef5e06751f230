// The pipeline round trip over libpq.
#include "database/psql/trip.h"

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <vector>

namespace database::psql::detail {

namespace {

// The libpq names of the store's statements: apart from libpqxx's, which
// prepares the same statements under their plain names on the same connection.
std::string PipelineName(const Statement& stmt) { return std::string("pl_") + stmt.name; }

// A statement of a trip slower than this is reported like a slow statement.
constexpr std::chrono::milliseconds kSlowTrip{200};

bool IsRetryable(const char* sqlstate) {
  if (!sqlstate) return false;
  const std::string state(sqlstate);
  return state == "40001" || state == "40P01";  // serialization failure, deadlock
}

}  // namespace

PqResult::PqResult(pg_result* r) : r_(r, PQclear) {}

int PqResult::Rows() const { return r_ ? PQntuples(r_.get()) : 0; }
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

Trip::Trip(PostgresPool::Lease& lease) : lease_(lease) {}

size_t Trip::Add(const Statement& stmt, const Params& params) {
  Item item;
  item.stmt = &stmt;
  item.params = params;
  item.prepare = lease_.MarkRawPrepared(PipelineName(stmt));
  items_.push_back(std::move(item));
  return items_.size() - 1;
}

size_t Trip::AddCommand(const char* sql) {
  Item item;
  item.command = sql;
  items_.push_back(std::move(item));
  return items_.size() - 1;
}

void Trip::Flush() {
  if (!items_.empty()) items_.back().flushAfter = true;
}

TripStatus Trip::Fail(TripStatus status, const std::string& message) {
  if (error_.empty()) error_ = Scrubbed(message);
  if (status == TripStatus::kConnection) lease_.MarkBroken();
  return status;
}

TripStatus Trip::Run() {
  PGconn* conn = lease_.Raw();
  results_.assign(items_.size(), PqResult());
  error_.clear();
  const auto start = std::chrono::steady_clock::now();
  // A statement not prepared because the trip failed before its prepare ran
  // is prepared again next time.
  auto forgetUnprepared = [&](size_t from) {
    for (size_t i = from; i < items_.size(); ++i) {
      if (items_[i].prepare) lease_.ForgetRawPrepared(PipelineName(*items_[i].stmt));
    }
  };
  if (PQenterPipelineMode(conn) != 1) {
    forgetUnprepared(0);
    return Fail(TripStatus::kConnection, PQerrorMessage(conn));
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    const Item& item = items_[i];
    int sent = 0;
    if (item.stmt) {
      const std::string name = PipelineName(*item.stmt);
      std::vector<const char*> values;
      values.reserve(item.params.size());
      for (const auto& p : item.params) values.push_back(p ? p->c_str() : nullptr);
      sent =
          (!item.prepare || PQsendPrepare(conn, name.c_str(), item.stmt->sql.c_str(), 0, nullptr)) &&
          PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    } else {
      sent = PQsendQueryParams(conn, item.command, 0, nullptr, nullptr, nullptr, nullptr, 0);
    }
    if (sent && item.flushAfter) sent = PQsendFlushRequest(conn);
    if (!sent) {
      forgetUnprepared(0);
      return Fail(TripStatus::kConnection, PQerrorMessage(conn));
    }
  }
  if (PQpipelineSync(conn) != 1) {
    forgetUnprepared(0);
    return Fail(TripStatus::kConnection, PQerrorMessage(conn));
  }

  TripStatus status = TripStatus::kOk;
  // One command's result, then the NULL that ends it. False when the
  // connection is gone.
  auto readOne = [&](PqResult* keep, size_t item, bool isPrepare) -> bool {
    PGresult* r = PQgetResult(conn);
    if (!r) return PQstatus(conn) == CONNECTION_OK;
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_FATAL_ERROR) {
      const std::string message = PQresultErrorMessage(r);
      if (status == TripStatus::kOk) {
        status = IsRetryable(PQresultErrorField(r, PG_DIAG_SQLSTATE)) ? TripStatus::kRetry : TripStatus::kFailed;
        error_ = Scrubbed(message);
      }
      if (items_[item].stmt) {
        Diagnose(*items_[item].stmt, items_[item].params, std::chrono::steady_clock::now() - start, 0,
                 Scrubbed(message));
      }
    }
    if (isPrepare && st != PGRES_COMMAND_OK) lease_.ForgetRawPrepared(PipelineName(*items_[item].stmt));
    if (keep && st != PGRES_FATAL_ERROR && st != PGRES_PIPELINE_ABORTED) {
      *keep = PqResult(r);
    } else {
      PQclear(r);
    }
    if (PQstatus(conn) != CONNECTION_OK) return false;
    PGresult* end = PQgetResult(conn);
    if (end) PQclear(end);
    return PQstatus(conn) == CONNECTION_OK;
  };
  for (size_t i = 0; i < items_.size(); ++i) {
    if ((items_[i].prepare && !readOne(nullptr, i, true)) || !readOne(&results_[i], i, false)) {
      forgetUnprepared(i + 1);
      return Fail(TripStatus::kConnection, error_.empty() ? PQerrorMessage(conn) : error_);
    }
  }
  PGresult* sync = PQgetResult(conn);
  const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  if (sync) PQclear(sync);
  if (!synced || PQexitPipelineMode(conn) != 1) return Fail(TripStatus::kConnection, PQerrorMessage(conn));

  const auto took = std::chrono::steady_clock::now() - start;
  if (took > kSlowTrip) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].stmt) Diagnose(*items_[i].stmt, items_[i].params, took, results_[i].Rows(), "");
    }
  }
  if (status != TripStatus::kOk && PQtransactionStatus(conn) == PQTRANS_INERROR) {
    // The trip's transaction failed: end it, so the connection is clean again.
    PGresult* r = PQexec(conn, "ROLLBACK");
    const bool rolledBack = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!rolledBack) lease_.MarkBroken();
  }
  return status;
}

}  // namespace database::psql::detail
