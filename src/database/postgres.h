// The PostgreSQL handle: a bounded pool of connections shared by every task.
// A task leases one connection for one operation (or one transaction) and
// gives it back when the lease ends; no connection is ever used by two tasks
// at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace tessera {
class MetricsRegistry;
}

struct pg_conn;  // libpq's PGconn

namespace database {

inline constexpr size_t kDefaultPostgresPoolSize = 16;
// Acquire policy when every connection is leased: wait this long for one to
// come back (or for room to open a new one), then fail with an error value.
inline constexpr std::chrono::milliseconds kDefaultPostgresAcquireWait{10000};
// Deadline policy of every statement and pipeline on a pooled connection: the
// answer must come within this long, or the connection is closed (never
// handed out again) and the caller gets an error of kind kTimeout.
inline constexpr std::chrono::milliseconds kDefaultPostgresStatementTimeout{10000};
// Failover policy: an operation that met a server gone away or read-only
// before it sent its COMMIT runs again on a fresh connection for up to this
// long (database/outage_wait.h), and a commit whose answer was lost is looked
// up for as long. PSQL_FAILOVER_WAIT sets it in seconds, up to the maximum.
inline constexpr std::chrono::milliseconds kDefaultPostgresFailoverWait{30000};
inline constexpr std::chrono::seconds kMaxPostgresFailoverWait{60};

// What the pool has done so far and holds right now.
struct PoolStats {
  uint64_t waits;   // acquisitions that had to wait for a connection
  uint64_t errors;  // acquisitions that failed (no connection within the wait, or none could be opened)
  size_t size;      // connections open, leased or idle
  size_t inUse;     // connections leased
};

struct PostgresOptions {
  size_t poolSize = kDefaultPostgresPoolSize;
  std::chrono::milliseconds acquireWait = kDefaultPostgresAcquireWait;
  std::chrono::milliseconds statementTimeout = kDefaultPostgresStatementTimeout;
  std::chrono::milliseconds failoverWait = kDefaultPostgresFailoverWait;

  // PSQL_POOL_SIZE (a positive integer), PSQL_TIMEOUT_MS (100 to 600000) and
  // PSQL_FAILOVER_WAIT (seconds, 0 to 60); anything else keeps the default.
  static PostgresOptions FromEnv();
};

class PostgresPool {
 public:
  // One pooled connection with the names of the statements prepared on it.
  struct Slot;

  // A leased connection; returns to the pool when destroyed. Movable only.
  class Lease {
   public:
    Lease();
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    explicit operator bool() const { return slot_ != nullptr; }
    // The libpq connection, in non-blocking mode: every wait on it goes
    // through database/pg_wait.h, bounded by Timeout().
    pg_conn* Raw();
    // How long one statement or pipeline on this connection may wait for its answer.
    std::chrono::milliseconds Timeout() const;
    // The statements prepared on this connection (by their own names):
    // MarkRawPrepared records name and says whether it was new.
    bool MarkRawPrepared(const std::string& name);
    void ForgetRawPrepared(const std::string& name);
    // The connection failed or missed a deadline: nothing more is sent on it,
    // and the pool closes it instead of reusing it.
    void MarkBroken();
    // The connection missed its deadline: broken, and the pool also closes
    // the idle connections, which went through the same network and would
    // each cost a caller the timeout again.
    void MarkTimedOut();
    // The connection was lost, or its server is read-only or going away
    // (why: the server's or the library's message): broken, and the first
    // such sign empties the pool (PostgresPool::ServerGone).
    void MarkServerGone(const std::string& why);
    // A statement was answered on this connection: the server works.
    void MarkAnswered();
    bool Broken() const { return broken_; }

   private:
    friend class PostgresPool;
    Lease(PostgresPool* pool, std::unique_ptr<Slot> slot);
    void Release();

    PostgresPool* pool_ = nullptr;
    std::unique_ptr<Slot> slot_;
    bool broken_ = false;
    bool timedOut_ = false;
  };

  // Opens the pool and one connection to check that the server accepts it.
  // Error messages never hold the URL or the password.
  static utils::Result<std::shared_ptr<PostgresPool>> Open(std::string dsn, PostgresOptions options);

  ~PostgresPool();
  PostgresPool(const PostgresPool&) = delete;
  PostgresPool& operator=(const PostgresPool&) = delete;

  // A connection for the caller: an idle one, a new one while the pool has
  // room, or (policy kDefaultPostgresAcquireWait) one given back within the
  // options' wait; otherwise an error value. Waiting callers are served in the
  // order they came: a connection given back goes to the one waiting longest,
  // and a newcomer queues behind those already waiting. A connection the
  // server refuses with "too many clients" (53300) while others work counts
  // as a full pool: the caller waits for one of those, and the pool opens no
  // more until one of them closes. Any other failure to connect (refused,
  // the server starting up or shutting down, no answer) is a sign that the
  // server went away: an error value at once, of kind kBroken (kTimeout for
  // no answer), for the caller to wait out.
  utils::Result<Lease> Acquire();
  utils::Result<Lease> Acquire(std::chrono::milliseconds wait);

  PoolStats Stats() const;

  size_t Capacity() const { return options_.poolSize; }
  // How long an operation waits out a server gone away or read-only.
  std::chrono::milliseconds FailoverWait() const { return options_.failoverWait; }

  // The first sign, on a connection of generation gen, that the server went
  // away or became read-only: every idle connection is closed, the leased
  // ones are closed when they come back, and one line says that PostgreSQL is
  // unreachable (and one, when a statement is answered again on a fresh
  // connection, that it is back and after how long). Signs from connections
  // opened before the last such sign change nothing.
  void ServerGone(uint64_t gen, const std::string& why);
  void Answered(uint64_t gen);
  // Where those two lines go (down: the unreachable line); by default to
  // standard error. Set before the pool is shared.
  void SetOutageLog(std::function<void(bool down, const std::string& line)> log);
  // Connections open right now, leased or idle.
  size_t OpenConnections() const;

  // message with every trace of the URL's credentials removed.
  std::string Scrub(std::string_view message) const;
  // Scrub for connection errors: also every piece of the password, however short.
  std::string ScrubConnectError(std::string_view message) const;

 private:
  PostgresPool(std::string dsn, PostgresOptions options);
  // tooMany: the server refused it with 53300 (too many clients).
  utils::Result<std::unique_ptr<Slot>> Connect(bool* tooMany = nullptr) const;
  // The error of a connection that did not answer within the statement timeout.
  utils::Error LateError() const;
  void GiveBack(std::unique_ptr<Slot> slot, bool broken, bool timedOut);
  struct Waiter;
  // Fewer connections open than may be. With mu_ held.
  bool RoomLocked() const { return open_ < std::min(ceiling_, options_.poolSize); }
  // Wakes the oldest waiter when it could go on now: a connection is idle, or
  // there is room to open one (one closed, a wait ended). With mu_ held.
  void WakeFirstLocked();

  const std::string dsn_;
  const std::string password_;
  const PostgresOptions options_;

  mutable std::mutex mu_;        // guards everything below
  std::deque<Waiter*> waiters_;  // callers waiting in Acquire, oldest first
  std::vector<std::unique_ptr<Slot>> idle_;
  size_t open_ = 0;
  // How many may be open: the capacity, or after a refusal the number that
  // worked, until one of them closes.
  size_t ceiling_ = 0;
  uint64_t waits_ = 0;
  uint64_t errors_ = 0;
  // Connections of an older generation are closed when they come back.
  uint64_t generation_ = 0;
  // Since when the server is unreachable (set by ServerGone, reset by Answered).
  std::optional<std::chrono::steady_clock::time_point> downSince_;
  std::function<void(bool down, const std::string& line)> outageLog_;
  std::atomic<bool> down_{false};  // downSince_ is set; read without mu_ by Answered
};

// The pool of PostgresDatabase; all zero before it is opened.
PoolStats PostgresPoolStats();
// The pool's numbers of /metrics, read from PostgresPoolStats at each scrape.
void RegisterPoolMetrics(tessera::MetricsRegistry& registry);

// The connection string the pool opens: url with connect_timeout (for
// libpq's blocking connects), TCP keepalives and tcp_user_timeout (timeout)
// added, each unless url sets it.
std::string WithConnectionOptions(const std::string& url, std::chrono::milliseconds timeout);

// A failed connect's message as libpq writes it with PQERRORS_VERBOSE: the
// SQLSTATEs it holds (one per server tried) and the message in the default
// form (no SQLSTATE, no LOCATION line).
struct ConnectFailure {
  std::vector<std::string> sqlstates;
  std::string message;
};
ConnectFailure ReadConnectFailure(std::string_view verbose);

// One "SELECT pg_is_in_recovery()" on a pooled connection, waiting at most
// deadline in all (for the connection and for the answer). A connection that
// does not answer in time is dropped; a standby's answer is an error (the
// bot writes on every command), and the sign of a server gone (ServerGone).
utils::Status PingPostgres(std::chrono::milliseconds deadline);

}  // namespace database
