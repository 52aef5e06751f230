#include "database/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <pqxx/pqxx>
#include <unordered_set>
#include <utility>

#include "database/database.h"
#include "tessera/ops/metrics.h"

namespace database {

namespace {

// libpqxx adopts the connection libpq opened for the pool (through this
// policy), so the store can use both on one connection: libpqxx for plain
// statements, libpq for what libpqxx 6.4 lacks (pipelines, bounded waits).
thread_local PGconn* tAdopt = nullptr;

class AdoptingPolicy : public pqxx::connectionpolicy {
 public:
  explicit AdoptingPolicy(const std::string& options) : pqxx::connectionpolicy(options) {}
  handle do_startconnect(handle orig) override {
    if (orig) return orig;
    return std::exchange(tAdopt, nullptr);
  }
  handle do_completeconnect(handle orig) override {
    if (!orig) throw pqxx::broken_connection("the pooled connection is gone");
    return orig;
  }
};

using AdoptedConnection = pqxx::basic_connection_base<AdoptingPolicy>;

}  // namespace

struct PostgresPool::Slot {
  std::unique_ptr<AdoptedConnection> conn;
  PGconn* raw = nullptr;  // owned by conn
  std::unordered_set<std::string> prepared;
  std::unordered_set<std::string> rawPrepared;
};

namespace {

// A server that does not answer is given up after this long, so start-up and
// a reconnect cannot hang; the URL's own connect_timeout wins when it has one.
constexpr int kConnectTimeoutSeconds = 10;

std::string WithConnectTimeout(const std::string& url) {
  if (url.find("connect_timeout=") != std::string::npos) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") +
         "connect_timeout=" + std::to_string(kConnectTimeoutSeconds);
}

// The password part of "postgresql://user:password@host/...".
std::string PasswordOf(const std::string& dsn) {
  const size_t scheme = dsn.find("://");
  if (scheme == std::string::npos) return {};
  const size_t start = scheme + 3;
  const size_t at = dsn.rfind('@');
  if (at == std::string::npos || at < start) return {};
  const size_t colon = dsn.find(':', start);
  if (colon == std::string::npos || colon > at) return {};
  return dsn.substr(colon + 1, at - colon - 1);
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// Drops "password=..." fragments up to the next white space or quote.
void DropPasswordFragments(std::string& text) {
  static const std::string kKey = "password=";
  for (size_t pos = text.find(kKey); pos != std::string::npos; pos = text.find(kKey, pos + kKey.size())) {
    size_t end = pos + kKey.size();
    while (end < text.size() && text[end] != ' ' && text[end] != '\n' && text[end] != '\t' && text[end] != '"' &&
           text[end] != '\'') {
      ++end;
    }
    text.replace(pos + kKey.size(), end - pos - kKey.size(), "***");
  }
}

std::string TrimLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

PostgresOptions PostgresOptions::FromEnv() {
  PostgresOptions options;
  if (const char* size = std::getenv("PSQL_POOL_SIZE")) {
    char* end = nullptr;
    const long value = std::strtol(size, &end, 10);
    if (end != size && *end == '\0' && value > 0 && value <= 1000) options.poolSize = static_cast<size_t>(value);
  }
  return options;
}

PostgresPool::PostgresPool(std::string dsn, PostgresOptions options)
    : dsn_(std::move(dsn)), password_(PasswordOf(dsn_)), options_(options), ceiling_(options.poolSize) {}

PostgresPool::~PostgresPool() = default;

utils::Result<std::shared_ptr<PostgresPool>> PostgresPool::Open(std::string dsn, PostgresOptions options) {
  if (options.poolSize == 0) options.poolSize = 1;
  std::shared_ptr<PostgresPool> pool(new PostgresPool(std::move(dsn), options));
  auto [slot, err] = pool->Connect();
  if (err) return {nullptr, err};
  {
    std::lock_guard lock(pool->mu_);
    pool->idle_.push_back(std::move(slot));
    pool->open_ = 1;
  }
  return {pool, utils::Ok()};
}

std::string PostgresPool::Scrub(std::string_view message) const {
  std::string text(message);
  ReplaceAll(text, dsn_, "<postgres>");
  if (password_.size() >= 3) ReplaceAll(text, password_, "***");
  DropPasswordFragments(text);
  return TrimLineEnds(std::move(text));
}

utils::Result<std::unique_ptr<PostgresPool::Slot>> PostgresPool::Connect() const {
  PGconn* raw = PQconnectdb(WithConnectTimeout(dsn_).c_str());
  if (!raw) return {nullptr, utils::Error("out of memory opening a PostgreSQL connection")};
  if (PQstatus(raw) != CONNECTION_OK) {
    std::string message = PQerrorMessage(raw);
    PQfinish(raw);
    return {nullptr, utils::Error(ScrubConnectError(message))};
  }
  // Time stamps travel as text; a fixed zone and style make them exact.
  PGresult* set = PQexec(raw, "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'");
  const bool setOk = PQresultStatus(set) == PGRES_COMMAND_OK;
  PQclear(set);
  if (!setOk) {
    std::string message = PQerrorMessage(raw);
    PQfinish(raw);
    return {nullptr, utils::Error(ScrubConnectError(message))};
  }
  try {
    auto slot = std::make_unique<Slot>();
    tAdopt = raw;
    slot->conn = std::make_unique<AdoptedConnection>(std::string());
    slot->raw = raw;
    return {std::move(slot), utils::Ok()};
  } catch (const std::exception& e) {
    if (tAdopt) PQfinish(std::exchange(tAdopt, nullptr));
    return {nullptr, utils::Error(ScrubConnectError(e.what()))};
  }
}

std::string PostgresPool::ScrubConnectError(std::string_view message) const {
  // libpq quotes pieces of a URL it cannot parse, and a raw "@", ":" or "/"
  // in the password splits it across those pieces: hide every piece, however
  // short. A garbled message beats a leaked password.
  std::string text = Scrub(message);
  size_t start = 0;
  while (start <= password_.size()) {
    const size_t end = password_.find_first_of("@:/", start);
    const std::string piece = password_.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty()) ReplaceAll(text, piece, "***");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return text;
}

utils::Result<PostgresPool::Lease> PostgresPool::Acquire() { return Acquire(options_.acquireWait); }

// One caller in Acquire's queue. GiveBack hands it a connection directly, so
// that nobody who came later takes the connection first.
struct PostgresPool::Waiter {
  std::unique_ptr<Slot> slot;  // handed over by GiveBack
  bool queued = false;         // in waiters_
  std::condition_variable cv;
};

void PostgresPool::WakeFirstLocked() {
  if (waiters_.empty()) return;
  if (!idle_.empty() || RoomLocked()) waiters_.front()->cv.notify_one();
}

utils::Result<PostgresPool::Lease> PostgresPool::Acquire(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool waited = false;
  utils::Status refused;
  Waiter self;
  std::unique_lock lock(mu_);
  auto leaveQueue = [&] {
    if (!self.queued) return;
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    self.queued = false;
    WakeFirstLocked();  // the next one may take what this one leaves
  };
  for (;;) {
    std::unique_ptr<Slot> slot;
    bool open = false;
    // Only a caller with nobody waiting ahead of it takes an idle connection
    // or opens a new one.
    const bool first = self.queued ? waiters_.front() == &self : waiters_.empty();
    if (self.slot) {
      slot = std::move(self.slot);
    } else if (first && !idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    } else if (first && RoomLocked()) {
      ++open_;
      open = true;
    }
    if (slot || open) {
      leaveQueue();
      lock.unlock();
      if (slot && slot->conn && slot->conn->is_open()) return {Lease(this, std::move(slot)), utils::Ok()};
      // A new connection, or a fresh one in place of one that went away while idle.
      slot.reset();
      auto [fresh, err] = Connect();
      if (!err) return {Lease(this, std::move(fresh)), utils::Ok()};
      lock.lock();
      --open_;
      if (open_ == 0) {
        ++errors_;
        for (Waiter* w : waiters_) w->cv.notify_one();  // none will come back: they fail too
        return {Lease(), err};
      }
      // Refused while others work (too many clients, most likely): wait for
      // one of those and open no more until one of them closes.
      ceiling_ = open_;
      refused = err;
      continue;
    }
    if (!self.queued) {
      waiters_.push_back(&self);
      self.queued = true;
    }
    if (!waited) {
      waited = true;
      ++waits_;
    }
    if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout && !self.slot) {
      const bool firstNow = waiters_.front() == &self;
      if (firstNow && (!idle_.empty() || RoomLocked())) continue;
      leaveQueue();
      ++errors_;
      std::string message = "no free PostgreSQL connection within " + std::to_string(wait.count()) + " ms";
      if (refused) message += " (" + refused->Message() + ")";
      return {Lease(), utils::Error(message)};
    }
  }
}

size_t PostgresPool::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

PoolStats PostgresPool::Stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{waits_, errors_, open_, open_ - idle_.size()};
}

void PostgresPool::GiveBack(std::unique_ptr<Slot> slot, bool broken) {
  std::unique_ptr<Slot> dropped;
  {
    std::lock_guard lock(mu_);
    if (broken || !slot) {
      dropped = std::move(slot);
      --open_;
      ceiling_ = options_.poolSize;  // one closed: the pool may try to open again
      WakeFirstLocked();             // the oldest waiter may open one
    } else if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      w->queued = false;
      w->slot = std::move(slot);
      w->cv.notify_one();
      WakeFirstLocked();  // the next one may open a connection
    } else {
      idle_.push_back(std::move(slot));
    }
  }
  // dropped closes its connection here, outside the lock.
}

PostgresPool::Lease::Lease(PostgresPool* pool, std::unique_ptr<Slot> slot) : pool_(pool), slot_(std::move(slot)) {}

PostgresPool::Lease::Lease() = default;

PostgresPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), slot_(std::move(other.slot_)), broken_(other.broken_) {}

PostgresPool::Lease& PostgresPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    slot_ = std::move(other.slot_);
    broken_ = other.broken_;
  }
  return *this;
}

PostgresPool::Lease::~Lease() { Release(); }

void PostgresPool::Lease::Release() {
  if (pool_ && slot_) {
    const bool broken = broken_ || !slot_->conn || !slot_->conn->is_open();
    pool_->GiveBack(std::move(slot_), broken);
  }
  pool_ = nullptr;
  slot_.reset();
  broken_ = false;
}

pqxx::connection_base& PostgresPool::Lease::Connection() { return *slot_->conn; }

pg_conn* PostgresPool::Lease::Raw() { return slot_->raw; }

void PostgresPool::Lease::Prepare(const char* name, const char* sql) {
  if (slot_->prepared.count(name) != 0) return;
  slot_->conn->prepare(name, sql);
  slot_->prepared.insert(name);
}

void PostgresPool::Lease::MarkBroken() { broken_ = true; }

bool PostgresPool::Lease::MarkRawPrepared(const std::string& name) { return slot_->rawPrepared.insert(name).second; }

void PostgresPool::Lease::ForgetRawPrepared(const std::string& name) { slot_->rawPrepared.erase(name); }

PoolStats PostgresPoolStats() {
  auto pool = PostgresDatabase;
  if (!pool) return PoolStats{0, 0, 0, 0};
  return pool->Stats();
}

void RegisterPoolMetrics(tessera::MetricsRegistry& registry) {
  registry.AddCounter("tessera_postgres_pool_waits_total", "Times a command waited for a free connection.",
                      [] { return static_cast<double>(PostgresPoolStats().waits); });
  registry.AddCounter("tessera_postgres_pool_errors_total", "PostgreSQL connection and statement errors.",
                      [] { return static_cast<double>(PostgresPoolStats().errors); });
  registry.AddGauge("tessera_postgres_pool_size", "Connections in the PostgreSQL pool.",
                    [] { return static_cast<double>(PostgresPoolStats().size); });
  registry.AddGauge("tessera_postgres_pool_in_use", "Connections of the pool in use.",
                    [] { return static_cast<double>(PostgresPoolStats().inUse); });
}

namespace {

// A ping on a connection that turns out dead is made once more on a fresh one.
constexpr int kPingAttempts = 2;

enum class PingOutcome { kAnswered, kFailed, kDead, kLate };

// "SELECT 1" on conn without blocking, each wait bounded by what is left
// until until. err receives the failure of kFailed and kDead.
PingOutcome PingOnce(PGconn* conn, std::chrono::steady_clock::time_point until, std::string& err) {
  auto waitFor = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{PQsocket(conn), events, 0};
    return ::poll(&fd, 1, static_cast<int>(left.count())) > 0;
  };
  if (PQsetnonblocking(conn, 1) != 0 || !PQsendQuery(conn, "SELECT 1")) {
    err = PQerrorMessage(conn);
    return PingOutcome::kDead;
  }
  struct Blocking {
    PGconn* conn;
    ~Blocking() { PQsetnonblocking(conn, 0); }
  } restore{conn};
  for (int flushed = PQflush(conn); flushed != 0; flushed = PQflush(conn)) {
    if (flushed < 0) {
      err = PQerrorMessage(conn);
      return PingOutcome::kDead;
    }
    if (!waitFor(POLLOUT)) return PingOutcome::kLate;
  }
  PingOutcome outcome = PingOutcome::kAnswered;
  for (;;) {
    while (PQisBusy(conn)) {
      if (!waitFor(POLLIN)) return PingOutcome::kLate;
      if (!PQconsumeInput(conn)) {
        err = PQerrorMessage(conn);
        return PingOutcome::kDead;
      }
    }
    PGresult* r = PQgetResult(conn);
    if (!r) break;
    if (PQresultStatus(r) != PGRES_TUPLES_OK && outcome == PingOutcome::kAnswered) {
      err = PQresultErrorMessage(r);
      outcome = PQstatus(conn) == CONNECTION_OK ? PingOutcome::kFailed : PingOutcome::kDead;
    }
    PQclear(r);
  }
  return outcome;
}

}  // namespace

utils::Status PingPostgres(std::chrono::milliseconds deadline) {
  auto pool = PostgresDatabase;
  if (!pool) return utils::Error("PostgreSQL is not connected");
  const auto until = std::chrono::steady_clock::now() + deadline;
  const utils::Error late("PostgreSQL did not answer within " + std::to_string(deadline.count()) + " ms");
  utils::Status last = late;
  for (int attempt = 0; attempt < kPingAttempts; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return late;
    auto [lease, err] = pool->Acquire(left);
    if (err) return err;
    std::string message;
    switch (PingOnce(lease.Raw(), until, message)) {
      case PingOutcome::kAnswered:
        return utils::Ok();
      case PingOutcome::kFailed:
        return utils::Error(pool->Scrub(message));
      case PingOutcome::kLate:
        lease.MarkBroken();  // its answer may still come: the connection cannot be reused
        return late;
      case PingOutcome::kDead:
        lease.MarkBroken();
        last = utils::Error(pool->Scrub(message));
        break;
    }
  }
  return last;
}

}  // namespace database
