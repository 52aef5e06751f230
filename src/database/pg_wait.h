// Bounded waits on a libpq connection in non-blocking mode: every send and
// every read of the store ends by a deadline, so a server (or a network) that
// goes silent with its sockets still open cannot hold a caller for ever.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct pg_conn;  // libpq's PGconn

namespace database {

using WaitClock = std::chrono::steady_clock;

enum class WaitOutcome {
  kDone,  // sent, or a result can be read without blocking
  kLate,  // the deadline passed first
  kDead,  // the connection failed (its message is in PQerrorMessage)
};

// Opens a connection to conninfo by until; in conn (owned by the caller,
// nullptr only when out of memory) even when it failed or came late. Its
// messages are verbose (PQERRORS_VERBOSE) until the caller sets them back.
WaitOutcome ConnectBy(const std::string& conninfo, WaitClock::time_point until, pg_conn*& conn);
// Sends everything libpq holds for conn, reading what arrives meanwhile.
WaitOutcome FlushBy(pg_conn* conn, WaitClock::time_point until);
// Waits until PQgetResult would not block.
WaitOutcome AwaitResultBy(pg_conn* conn, WaitClock::time_point until);

// A command and every one of its results, by until: without params, one or
// more statements in the simple protocol; with them, one statement whose $n
// are params[n-1].
struct CommandOutcome {
  WaitOutcome wait = WaitOutcome::kDone;
  bool failed = false;     // a statement failed (the first failure's message and SQLSTATE below)
  std::string message;     // the failure's message, or the connection's with kDead
  std::string sqlstate;    // the first failure's SQLSTATE
  std::string firstValue;  // the first column of the first row of the first result, when there is one
};
CommandOutcome RunCommandBy(pg_conn* conn, const char* sql, WaitClock::time_point until,
                            const std::vector<std::string>& params = {});

}  // namespace database
