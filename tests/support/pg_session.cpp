/*
 * Owns one libpq connection and returns every outcome of a call as a value. Open hands a
 * connection to a session once it is up, Run sends the SQL and copies the result into strings, and
 * Value builds on Run. Quoting needs the same connection, so Literal and Identifier give ""
 * without one.
 */
#include "support/pg_session.h"

#include <libpq-fe.h>

#include <utility>

namespace testsupport {

namespace {

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Tests read what they asked for, not the server's notices (a DROP ... IF
// EXISTS of nothing, say): they are dropped instead of going to stderr.
void DropNotice(void*, const char*) {}

}  // namespace

PgSession::~PgSession() {
  if (conn_) PQfinish(conn_);
}

PgSession::PgSession(PgSession&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

PgSession& PgSession::operator=(PgSession&& other) noexcept {
  // Without this test a self-move would finish the connection and then store the dangling pointer
  // again.
  if (this != &other) {
    if (conn_) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

utils::Result<PgSession> PgSession::Open(const std::string& dsn) {
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (!conn) return {{}, utils::Error("cannot connect: out of memory", utils::ErrorKind::kBroken)};
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to conn, so it is copied before PQfinish; a failed connection still has
    // to be finished.
    utils::Error err("cannot connect: " + Trimmed(PQerrorMessage(conn)), utils::ErrorKind::kBroken);
    PQfinish(conn);
    return {{}, std::move(err)};
  }
  PQsetNoticeProcessor(conn, DropNotice, nullptr);
  return {PgSession(conn), utils::Ok()};
}

utils::Result<SqlRows> PgSession::Run(const std::string& sql) {
  if (!conn_) return {{}, utils::Error("not connected", utils::ErrorKind::kBroken)};
  PGresult* res = PQexec(conn_, sql.c_str());
  // PQexec can return null, for instance when out of memory; the error text then comes from the
  // connection.
  const ExecStatusType status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  // An empty text is no statement and no error.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    const std::string text = Trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
    if (res) PQclear(res);
    // The connection's state after the failure tells a rejected statement from a lost session.
    const bool lost = PQstatus(conn_) != CONNECTION_OK;
    return {{},
            utils::Error(text.empty() ? "statement failed" : text,
                         lost ? utils::ErrorKind::kBroken : utils::ErrorKind::kGeneric)};
  }
  SqlRows rows;
  const int n = PQntuples(res), columns = PQnfields(res);
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::vector<std::string>& row = rows.emplace_back();
    row.reserve(columns);
    for (int j = 0; j < columns; ++j) {
      row.emplace_back(PQgetisnull(res, i, j) ? "" : std::string(PQgetvalue(res, i, j), PQgetlength(res, i, j)));
    }
  }
  PQclear(res);
  return {std::move(rows), utils::Ok()};
}

utils::Result<std::string> PgSession::Value(const std::string& sql) {
  auto [rows, err] = Run(sql);
  if (err) return {{}, std::move(err)};
  // No row and a row without columns both give "" and no error, just as a NULL does.
  if (rows.empty() || rows[0].empty()) return {{}, utils::Ok()};
  return {std::move(rows[0][0]), utils::Ok()};
}

std::string PgSession::Literal(const std::string& text) const {
  if (!conn_) return {};
  // libpq adds the quotes itself, so it's becomes 'it''s'. It also allocates the result, which
  // PQfreemem must release.
  char* quoted = PQescapeLiteral(conn_, text.data(), text.size());
  if (!quoted) return {};
  std::string out = quoted;
  PQfreemem(quoted);
  return out;
}

std::string PgSession::Identifier(const std::string& text) const {
  if (!conn_) return {};
  char* quoted = PQescapeIdentifier(conn_, text.data(), text.size());
  if (!quoted) return {};
  std::string out = quoted;
  PQfreemem(quoted);
  return out;
}

}  // namespace testsupport
