// The PostgreSQL handle: a bounded pool of connections shared by every task.
// A task leases one connection for one operation (or one transaction) and
// gives it back when the lease ends; no connection is ever used by two tasks
// at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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

  // PSQL_POOL_SIZE (a positive integer) and PSQL_TIMEOUT_MS (100 to 600000);
  // anything else keeps the default.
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
  // server refuses while others work counts as a full pool: the caller waits
  // for one of those, and the pool opens no more until one of them closes.
  utils::Result<Lease> Acquire();
  utils::Result<Lease> Acquire(std::chrono::milliseconds wait);

  PoolStats Stats() const;

  size_t Capacity() const { return options_.poolSize; }
  // Connections open right now, leased or idle.
  size_t OpenConnections() const;

  // message with every trace of the URL's credentials removed.
  std::string Scrub(std::string_view message) const;
  // Scrub for connection errors: also every piece of the password, however short.
  std::string ScrubConnectError(std::string_view message) const;

 private:
  PostgresPool(std::string dsn, PostgresOptions options);
  utils::Result<std::unique_ptr<Slot>> Connect() const;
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
};

// The pool of PostgresDatabase; all zero before it is opened.
PoolStats PostgresPoolStats();
// The pool's numbers of /metrics, read from PostgresPoolStats at each scrape.
void RegisterPoolMetrics(tessera::MetricsRegistry& registry);

// The connection string the pool opens: url with connect_timeout (for
// libpq's blocking connects), TCP keepalives and tcp_user_timeout (timeout)
// added, each unless url sets it.
std::string WithConnectionOptions(const std::string& url, std::chrono::milliseconds timeout);

// One "SELECT 1" on a pooled connection, waiting at most deadline in all (for
// the connection and for the answer). A connection that does not answer in
// time is dropped.
utils::Status PingPostgres(std::chrono::milliseconds deadline);

}  // namespace database
