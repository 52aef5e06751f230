#include "database/psql/leader.h"

#include <exception>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>

namespace database::psql {
namespace {

constexpr const char* kTryLock = "SELECT pg_try_advisory_lock($1)";
constexpr const char* kAlive = "SELECT 1";
constexpr const char* kUnlock = "SELECT pg_advisory_unlock($1)";
// A server that does not answer is given up after this long.
constexpr int kLeaderConnectTimeoutSeconds = 10;

std::string WithConnectTimeout(const std::string& url) {
  if (url.find("connect_timeout=") != std::string::npos) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") +
         "connect_timeout=" + std::to_string(kLeaderConnectTimeoutSeconds);
}

}  // namespace

struct SessionLeader::Impl {
  std::string dsn;
  int64_t key = 0;
  std::function<std::string(std::string_view)> scrub;

  std::mutex mu;  // guards conn and leading
  std::unique_ptr<pqxx::connection> conn;
  bool leading = false;

  utils::Error Fail(const std::string& what, const std::exception& e) {
    conn.reset();
    leading = false;
    return utils::Error("leader lock: " + what + ": " + scrub(e.what()));
  }
};

SessionLeader::SessionLeader(std::string dsn, int64_t key, std::function<std::string(std::string_view)> scrub)
    : impl_(std::make_unique<Impl>()) {
  impl_->dsn = WithConnectTimeout(dsn);
  impl_->key = key;
  impl_->scrub = scrub ? std::move(scrub) : [](std::string_view s) { return std::string(s); };
}

SessionLeader::~SessionLeader() { Resign(); }

utils::Result<bool> SessionLeader::Lead() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (!s.conn) {
    try {
      s.conn = std::make_unique<pqxx::connection>(s.dsn);
      pqxx::nontransaction tx(*s.conn);
      tx.exec("SET tcp_keepalives_idle = " + std::to_string(kLeaderKeepaliveIdleSeconds) +
              "; SET tcp_keepalives_interval = " + std::to_string(kLeaderKeepaliveIntervalSeconds) +
              "; SET tcp_keepalives_count = " + std::to_string(kLeaderKeepaliveCount));
    } catch (const std::exception& e) {
      return {false, s.Fail("connecting", e)};
    }
  }
  try {
    pqxx::nontransaction tx(*s.conn);
    if (s.leading) {
      // The lock lives as long as the session: a live session still holds it.
      tx.exec(kAlive);
      return {true, utils::Ok()};
    }
    const pqxx::result r = tx.exec_params(kTryLock, s.key);
    s.leading = r.size() == 1 && r[0][0].as<bool>();
    return {s.leading, utils::Ok()};
  } catch (const std::exception& e) {
    return {false, s.Fail("asking", e)};
  }
}

void SessionLeader::Resign() {
  std::lock_guard lock(impl_->mu);
  try {
    // Freed at once, so the next instance to ask takes over; the end of the
    // session would free it too, but only once the server has noticed.
    if (impl_->leading && impl_->conn) {
      pqxx::nontransaction tx(*impl_->conn);
      tx.exec_params(kUnlock, impl_->key);
    }
  } catch (...) {
  }
  impl_->leading = false;
  try {
    impl_->conn.reset();
  } catch (...) {
  }
}

std::function<bool()> LeaderGate(std::shared_ptr<SessionLeader> leader, tessera::Logger& logger) {
  // Read and written by the passive-income task alone.
  auto wasLeading = std::make_shared<std::optional<bool>>();
  return [leader, &logger, wasLeading] {
    auto [leading, err] = leader->Lead();
    if (err) logger.Error(*err);
    if (*wasLeading != leading) {
      logger.Info(leading ? "passive income: this instance leads the passes"
                          : "passive income: another instance leads the passes");
      *wasLeading = leading;
    }
    return leading;
  };
}

}  // namespace database::psql
