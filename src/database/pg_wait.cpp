// poll(2) over the connection's socket, each wait bounded by what is left
// until the caller's deadline.
#include "database/pg_wait.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

namespace database {

namespace {

// Waits for events on conn's socket. kDone when one came, kLate when until
// passed first, kDead when the socket is gone.
WaitOutcome PollBy(PGconn* conn, short events, WaitClock::time_point until, short* got = nullptr) {
  const int fd = PQsocket(conn);
  if (fd < 0) return WaitOutcome::kDead;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - WaitClock::now());
    if (left.count() <= 0) return WaitOutcome::kLate;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WaitOutcome::kDead;
    if (n == 0) continue;  // the loop checks the deadline again
    if (got) *got = p.revents;
    return WaitOutcome::kDone;
  }
}

}  // namespace

WaitOutcome ConnectBy(const std::string& conninfo, WaitClock::time_point until, PGconn*& conn) {
  conn = PQconnectStart(conninfo.c_str());
  if (!conn || PQstatus(conn) == CONNECTION_BAD) return WaitOutcome::kDead;
  // A refusal's message then carries the server's SQLSTATE (53300: too many
  // clients); the caller sets the verbosity back once connected.
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK; st = PQconnectPoll(conn)) {
    if (st == PGRES_POLLING_FAILED) return WaitOutcome::kDead;
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (const WaitOutcome w = PollBy(conn, events, until); w != WaitOutcome::kDone) return w;
  }
  return WaitOutcome::kDone;
}

WaitOutcome FlushBy(PGconn* conn, WaitClock::time_point until) {
  for (;;) {
    const int flushed = PQflush(conn);
    if (flushed == 0) return WaitOutcome::kDone;
    if (flushed < 0) return WaitOutcome::kDead;
    short got = 0;
    if (const WaitOutcome w = PollBy(conn, POLLIN | POLLOUT, until, &got); w != WaitOutcome::kDone) return w;
    // The server may be waiting for us to read before it reads more.
    if ((got & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(conn)) return WaitOutcome::kDead;
  }
}

WaitOutcome AwaitResultBy(PGconn* conn, WaitClock::time_point until) {
  while (PQisBusy(conn)) {
    if (const WaitOutcome w = PollBy(conn, POLLIN, until); w != WaitOutcome::kDone) return w;
    if (!PQconsumeInput(conn)) return WaitOutcome::kDead;
  }
  return WaitOutcome::kDone;
}

CommandOutcome RunCommandBy(PGconn* conn, const char* sql, WaitClock::time_point until,
                            const std::vector<std::string>& params) {
  CommandOutcome out;
  auto dead = [&](WaitOutcome w) {
    out.wait = w;
    if (w == WaitOutcome::kDead) out.message = PQerrorMessage(conn);
    return out;
  };
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  const int sent = params.empty() ? PQsendQuery(conn, sql)
                                  : PQsendQueryParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                                      values.data(), nullptr, nullptr, 0);
  if (!sent) return dead(WaitOutcome::kDead);
  if (const WaitOutcome w = FlushBy(conn, until); w != WaitOutcome::kDone) return dead(w);
  bool first = true;
  for (;;) {
    if (const WaitOutcome w = AwaitResultBy(conn, until); w != WaitOutcome::kDone) return dead(w);
    PGresult* r = PQgetResult(conn);
    if (!r) break;
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && !out.failed) {
      out.failed = true;
      out.message = PQresultErrorMessage(r);
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      out.sqlstate = state ? state : "";
    }
    if (first && st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0)) {
      out.firstValue = PQgetvalue(r, 0, 0);
    }
    first = false;
    PQclear(r);
  }
  if (PQstatus(conn) != CONNECTION_OK) return dead(WaitOutcome::kDead);
  return out;
}

}  // namespace database
