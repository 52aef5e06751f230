// Parameters, diagnostics and the run of one prepared statement.
#include "database/psql/exec.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/postgres.h"
#include "database/psql/store.h"

namespace database::psql::detail {

namespace {

// A statement over this long is reported on standard output.
constexpr std::chrono::milliseconds kSlowStatement{200};

std::string TrimMessage(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string Int(int64_t v) { return std::to_string(v); }
std::optional<std::string> OptInt(const std::optional<int64_t>& v) {
  return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}
std::string Bool(bool v) { return v ? "true" : "false"; }

std::string DescribeParams(const Params& params) {
  constexpr size_t kMaxValue = 120;
  std::string text;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) text += ", ";
    text += "$" + std::to_string(i + 1) + "=";
    if (!params[i]) {
      text += "NULL";
      continue;
    }
    const std::string& v = *params[i];
    text += "'" + (v.size() > kMaxValue ? v.substr(0, kMaxValue) + "..." : v) + "'";
  }
  return text;
}

// One diagnostic line on standard output, in one write.
void Diagnose(const Statement& stmt, const Params& params, std::chrono::steady_clock::duration took, size_t rows,
              const std::string& error) {
  char timing[64];
  std::snprintf(timing, sizeof timing, "%.3f ms", std::chrono::duration<double, std::milli>(took).count());
  std::string line = "[psql] " + std::string(stmt.name) + " (" + DescribeParams(params) + ") " + timing + ", " +
                     std::to_string(rows) + " rows";
  if (!error.empty()) line += ": " + error;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string Scrubbed(const std::string& message) {
  auto pool = PostgresDatabase;
  return pool ? pool->Scrub(message) : TrimMessage(message);
}

// Runs one prepared statement in tx, reporting failures and slow runs.
pqxx::result Run(PostgresPool::Lease& lease, pqxx::transaction_base& tx, const Statement& stmt, const Params& params) {
  lease.Prepare(stmt.name, stmt.sql.c_str());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const auto start = std::chrono::steady_clock::now();
  try {
    pqxx::result r = tx.exec_prepared(stmt.name, pqxx::prepare::make_dynamic_params(values));
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > kSlowStatement) Diagnose(stmt, params, took, r.empty() ? r.affected_rows() : r.size(), "");
    return r;
  } catch (const std::exception& e) {
    Diagnose(stmt, params, std::chrono::steady_clock::now() - start, 0, Scrubbed(e.what()));
    throw;
  }
}

void DiagnoseNotFound(const Statement& stmt, const Params& params) {
  Diagnose(stmt, params, std::chrono::steady_clock::duration::zero(), 0, NotFound().Message());
}

utils::Error ErrorOf(const std::exception& e) { return utils::Error(Scrubbed(e.what())); }

utils::Status ResolveInDoubt(const std::string& txid, const utils::Error& lost) {
  if (txid.empty()) return lost;
  const auto deadline = std::chrono::steady_clock::now() + kInDoubtWait;
  for (;;) {
    std::string status;
    const utils::Status err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
      pqxx::nontransaction tx(lease.Connection());
      const pqxx::result r = Run(lease, tx, kTransactionStatus, {txid});
      status = r.empty() || r[0][0].is_null() ? "" : r[0][0].c_str();
      return utils::Ok();
    });
    if (!err && status == "committed") return utils::Ok();
    if (!err && status == "aborted") return utils::Error("connection lost while committing; the change was not saved");
    if (!err && status != "in progress") return lost;
    if (std::chrono::steady_clock::now() + kInDoubtPoll > deadline) return lost;
    std::this_thread::sleep_for(kInDoubtPoll);
  }
}

}  // namespace database::psql::detail
