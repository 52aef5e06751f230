// The leader lock over libpq, every wait on its session bounded.
#include "database/psql/leader.h"

#include <libpq-fe.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database/pg_wait.h"
#include "database/postgres.h"

namespace database::psql {
namespace {

constexpr const char* kAlive = "SELECT 1";

constexpr const char* kTryLock = "SELECT pg_try_advisory_lock($1::bigint)";
constexpr const char* kUnlock = "SELECT pg_advisory_unlock($1::bigint)";

// The lock's session, closed when it goes.
struct Conn {
  PGconn* raw = nullptr;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (raw) PQfinish(raw);
  }
};

}  // namespace

struct SessionLeader::Impl {
  std::string dsn;
  int64_t key = 0;
  std::chrono::milliseconds timeout{};
  std::function<std::string(std::string_view)> scrub;

  std::mutex mu;  // guards conn and leading
  std::unique_ptr<Conn> conn;
  bool leading = false;

  utils::Error Fail(const std::string& what, const std::string& message) {
    conn.reset();
    leading = false;
    return utils::Error("leader lock: " + what + ": " + scrub(message));
  }
  // sql on the session by the deadline; a connection that fails or misses it is closed.
  utils::Result<std::string> Run(const std::string& what, const std::string& sql,
                                 const std::vector<std::string>& params = {}) {
    const CommandOutcome out = RunCommandBy(conn->raw, sql.c_str(), WaitClock::now() + timeout, params);
    if (out.wait == WaitOutcome::kLate) {
      return {"", Fail(what, "PostgreSQL did not answer within " + std::to_string(timeout.count()) + " ms")};
    }
    if (out.wait != WaitOutcome::kDone || out.failed) return {"", Fail(what, out.message)};
    return {out.firstValue, utils::Ok()};
  }
};

SessionLeader::SessionLeader(std::string dsn, int64_t key, std::function<std::string(std::string_view)> scrub,
                             std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->dsn = WithConnectionOptions(dsn, timeout);
  impl_->key = key;
  impl_->timeout = timeout;
  impl_->scrub = scrub ? std::move(scrub) : [](std::string_view s) { return std::string(s); };
}

SessionLeader::~SessionLeader() { Resign(); }

utils::Result<bool> SessionLeader::Lead() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (!s.conn) {
    s.conn = std::make_unique<Conn>();
    s.conn->raw = PQconnectdb(s.dsn.c_str());
    if (!s.conn->raw) return {false, s.Fail("connecting", "out of memory")};
    if (PQstatus(s.conn->raw) != CONNECTION_OK || PQsetnonblocking(s.conn->raw, 1) != 0) {
      return {false, s.Fail("connecting", PQerrorMessage(s.conn->raw))};
    }
    const std::string keepalive = "SET tcp_keepalives_idle = " + std::to_string(kLeaderKeepaliveIdleSeconds) +
                                  "; SET tcp_keepalives_interval = " + std::to_string(kLeaderKeepaliveIntervalSeconds) +
                                  "; SET tcp_keepalives_count = " + std::to_string(kLeaderKeepaliveCount);
    if (auto [ignored, err] = s.Run("connecting", keepalive); err) return {false, err};
  }
  if (s.leading) {
    // The lock lives as long as the session: a live session still holds it.
    if (auto [ignored, err] = s.Run("asking", kAlive); err) return {false, err};
    return {true, utils::Ok()};
  }
  auto [got, err] = s.Run("asking", kTryLock, {std::to_string(s.key)});
  if (err) return {false, err};
  s.leading = got == "t";
  return {s.leading, utils::Ok()};
}

void SessionLeader::Resign() {
  std::lock_guard lock(impl_->mu);
  // Freed at once, so the next instance to ask takes over; the end of the
  // session would free it too, but only once the server has noticed.
  if (impl_->leading && impl_->conn) impl_->Run("resigning", kUnlock, {std::to_string(impl_->key)});
  impl_->leading = false;
  impl_->conn.reset();
}

std::function<bool()> LeaderGate(std::shared_ptr<SessionLeader> leader, tessera::Logger& logger) {
  // Read and written by the passive-income task alone.
  struct Seen {
    std::optional<bool> leading;  // empty: not known (never asked, or the lock could not be asked)
    bool failing = false;         // the last ask failed
  };
  auto seen = std::make_shared<Seen>();
  return [leader, &logger, seen] {
    auto [leading, err] = leader->Lead();
    if (err) {
      // Said once, not at every pass: the passes wait until the lock can be asked again.
      if (!seen->failing) {
        logger.Error(err->Message() + "; passive income: no passes until the leader lock can be asked again");
      }
      seen->failing = true;
      seen->leading.reset();
      return false;
    }
    seen->failing = false;
    if (seen->leading != leading) {
      logger.Info(leading ? "passive income: this instance leads the passes"
                          : "passive income: another instance leads the passes");
      seen->leading = leading;
    }
    return leading;
  };
}

}  // namespace database::psql
