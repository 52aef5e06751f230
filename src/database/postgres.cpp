#include "database/postgres.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "database/database.h"
#include "database/pg_wait.h"
#include "tessera/ops/metrics.h"
#include "utils/stdlog.h"
#include "utils/url_password.h"

namespace database {

// One pooled connection, owned: closed when the slot goes.
struct PostgresPool::Slot {
  PGconn* raw = nullptr;
  std::unordered_set<std::string> rawPrepared;
  uint64_t generation = 0;  // the pool's generation when it was opened

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (raw) PQfinish(raw);
  }
  bool Open() const { return raw && PQstatus(raw) == CONNECTION_OK; }
};

namespace {

// libpq's blocking connects (the leader lock's session) give a server that
// does not answer up after this long; the URL's own connect_timeout wins when
// it has one. The pool's connects are bounded by the statement timeout.
constexpr int kConnectTimeoutSeconds = 10;
// TCP keepalives on every pooled connection, so one whose peer vanished while
// it was idle is found out within about idle + interval * count seconds.
constexpr int kKeepaliveIdleSeconds = 10;
constexpr int kKeepaliveIntervalSeconds = 5;
constexpr int kKeepaliveCount = 3;

bool HasOption(const std::string& url, const std::string& key) {
  for (size_t pos = url.find(key + "="); pos != std::string::npos; pos = url.find(key + "=", pos + 1)) {
    if (pos == 0 || url[pos - 1] == '?' || url[pos - 1] == '&' || url[pos - 1] == ' ') return true;
  }
  return false;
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

std::string WithConnectionOptions(const std::string& url, std::chrono::milliseconds timeout) {
  const bool isUri = url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
  std::string out = url;
  auto add = [&](const std::string& key, const std::string& value) {
    if (HasOption(url, key)) return;
    if (isUri) {
      out += (out.find('?') == std::string::npos ? "?" : "&") + key + "=" + value;
    } else {
      out += (out.empty() ? "" : " ") + key + "=" + value;
    }
  };
  add("connect_timeout", std::to_string(kConnectTimeoutSeconds));
  add("keepalives", "1");
  add("keepalives_idle", std::to_string(kKeepaliveIdleSeconds));
  add("keepalives_interval", std::to_string(kKeepaliveIntervalSeconds));
  add("keepalives_count", std::to_string(kKeepaliveCount));
  add("tcp_user_timeout", std::to_string(timeout.count()));
  return out;
}

namespace {

bool IsSqlstateChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

ConnectFailure ReadConnectFailure(std::string_view verbose) {
  ConnectFailure out;
  size_t start = 0;
  while (start < verbose.size()) {
    size_t end = verbose.find('\n', start);
    if (end == std::string_view::npos) end = verbose.size();
    std::string line(verbose.substr(start, end - start));
    start = end + 1;
    if (line.rfind("LOCATION:", 0) == 0) continue;
    // "SEVERITY:  XXXXX: text": the severity's two spaces, then the code.
    for (size_t at = line.find(":  "); at != std::string::npos; at = line.find(":  ", at + 1)) {
      const size_t code = at + 3;
      if (code + 7 > line.size() || line[code + 5] != ':' || line[code + 6] != ' ') continue;
      if (!std::all_of(line.begin() + code, line.begin() + code + 5, IsSqlstateChar)) continue;
      out.sqlstates.push_back(line.substr(code, 5));
      line.erase(code, 7);
      break;
    }
    out.message += line;
    if (end < verbose.size()) out.message += '\n';
  }
  return out;
}

namespace {

// A positive integer setting within [low, high], or nothing.
std::optional<long> IntSetting(const char* name, long low, long high) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

PostgresOptions PostgresOptions::FromEnv() {
  PostgresOptions options;
  if (auto size = IntSetting("PSQL_POOL_SIZE", 1, 1000)) options.poolSize = static_cast<size_t>(*size);
  if (auto ms = IntSetting("PSQL_TIMEOUT_MS", 100, 600000)) options.statementTimeout = std::chrono::milliseconds(*ms);
  if (auto s = IntSetting("PSQL_FAILOVER_WAIT", 0, kMaxPostgresFailoverWait.count())) {
    options.failoverWait = std::chrono::seconds(*s);
  }
  return options;
}

PostgresPool::PostgresPool(std::string dsn, PostgresOptions options)
    : dsn_(std::move(dsn)), password_(utils::UrlPassword(dsn_)), options_(options), ceiling_(options.poolSize) {}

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

utils::Error PostgresPool::LateError() const {
  return utils::Error("PostgreSQL did not answer within " + std::to_string(options_.statementTimeout.count()) + " ms",
                      utils::ErrorKind::kTimeout, utils::ErrorSource::kDatabase);
}

// Opening a connection, its settings included, is bounded by the statement
// timeout like everything else on it.
utils::Result<std::unique_ptr<PostgresPool::Slot>> PostgresPool::Connect(bool* tooMany) const {
  auto slot = std::make_unique<Slot>();
  const auto until = WaitClock::now() + options_.statementTimeout;
  const WaitOutcome opened = ConnectBy(WithConnectionOptions(dsn_, options_.statementTimeout), until, slot->raw);
  if (!slot->raw)
    return {nullptr, utils::Error("out of memory opening a PostgreSQL connection", utils::ErrorKind::kGeneric,
                                  utils::ErrorSource::kDatabase)};
  if (opened == WaitOutcome::kLate) return {nullptr, LateError()};
  if (opened != WaitOutcome::kDone || PQstatus(slot->raw) != CONNECTION_OK) {
    // ConnectBy asks for verbose messages, which carry the server's SQLSTATE.
    const ConnectFailure failure = ReadConnectFailure(PQerrorMessage(slot->raw));
    const bool full = std::find(failure.sqlstates.begin(), failure.sqlstates.end(), "53300") != failure.sqlstates.end();
    if (tooMany) *tooMany = full;
    // The server is there but refuses the login itself (a wrong password, a
    // role or database that does not exist): no failover ends that, so it
    // is no outage to wait out.
    const bool denied = std::any_of(failure.sqlstates.begin(), failure.sqlstates.end(),
                                    [](const std::string& s) { return s.rfind("28", 0) == 0 || s == "3D000"; });
    return {nullptr, utils::Error(ScrubConnectError(failure.message),
                                  denied ? utils::ErrorKind::kDenied : utils::ErrorKind::kBroken,
                                  utils::ErrorSource::kDatabase)};
  }
  PQsetErrorVerbosity(slot->raw, PQERRORS_DEFAULT);
  if (PQsetnonblocking(slot->raw, 1) != 0) {
    return {nullptr, utils::Error(ScrubConnectError(PQerrorMessage(slot->raw)), utils::ErrorKind::kBroken,
                                  utils::ErrorSource::kDatabase)};
  }
  // Time stamps travel as text; a fixed zone and style make them exact.
  const CommandOutcome set = RunCommandBy(slot->raw, "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'",
                                          WaitClock::now() + options_.statementTimeout);
  if (set.wait == WaitOutcome::kLate) {
    return {nullptr, utils::Error("PostgreSQL did not answer within " +
                                      std::to_string(options_.statementTimeout.count()) + " ms",
                                  utils::ErrorKind::kTimeout, utils::ErrorSource::kDatabase)};
  }
  if (set.wait != WaitOutcome::kDone || set.failed) {
    return {nullptr,
            utils::Error(ScrubConnectError(set.message), utils::ErrorKind::kBroken, utils::ErrorSource::kDatabase)};
  }
  return {std::move(slot), utils::Ok()};
}

std::string PostgresPool::ScrubConnectError(std::string_view message) const {
  // libpq quotes pieces of a URL it cannot parse, and a raw "@", "?", "#"
  // (any character the URL form reserves) in the password splits it across
  // those pieces: every piece goes, however short.
  return utils::MaskPassword(Scrub(message), password_);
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
      const uint64_t gen = generation_;
      lock.unlock();
      if (slot && slot->Open()) return {Lease(this, std::move(slot)), utils::Ok()};
      // A new connection, or a fresh one in place of one that went away while idle.
      slot.reset();
      bool tooMany = false;
      auto [fresh, err] = Connect(&tooMany);
      if (!err) {
        fresh->generation = gen;
        return {Lease(this, std::move(fresh)), utils::Ok()};
      }
      if (!tooMany) {
        // Refused, starting up, shutting down or silent: the server is gone
        // for now. The connections still open went to it as well. A login
        // refused by a server that is there says nothing of them.
        if (err->Kind() != utils::ErrorKind::kDenied) ServerGone(gen, err->Message());
        lock.lock();
        --open_;
        ++errors_;
        WakeFirstLocked();
        return {Lease(), err};
      }
      lock.lock();
      --open_;
      if (open_ == 0) {
        ++errors_;
        for (Waiter* w : waiters_) w->cv.notify_one();  // none will come back: they fail too
        return {Lease(), utils::Error(err->Message(), utils::ErrorKind::kBusy)};
      }
      // Too many clients while others work: wait for one of those and open
      // no more until one of them closes.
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
      return {Lease(), utils::Error(message, utils::ErrorKind::kBusy, utils::ErrorSource::kDatabase)};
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

void PostgresPool::ServerGone(uint64_t gen, const std::string& why) {
  std::vector<std::unique_ptr<Slot>> idle;
  std::string line;
  std::function<void(bool, const std::string&)> log;
  {
    std::lock_guard lock(mu_);
    if (gen != generation_) return;  // condemned already
    ++generation_;
    idle.swap(idle_);
    open_ -= idle.size();
    ceiling_ = options_.poolSize;
    WakeFirstLocked();  // the oldest waiter may open a fresh one
    if (!downSince_) {
      downSince_ = std::chrono::steady_clock::now();
      down_.store(true);
      std::string reason = Scrub(why);
      for (char& c : reason) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      }
      line = "PostgreSQL is unreachable: " + reason;
      log = outageLog_;
    }
  }
  // idle closes its connections here, outside the lock.
  idle.clear();
  if (line.empty()) return;
  if (log) {
    log(true, line);
  } else {
    utils::StdLog(line);
  }
}

void PostgresPool::Answered(uint64_t gen) {
  if (!down_.load()) return;
  std::string line;
  std::function<void(bool, const std::string&)> log;
  {
    std::lock_guard lock(mu_);
    // Only a connection opened after the last sign proves the server back.
    if (!downSince_ || gen != generation_) return;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - *downSince_).count();
    downSince_.reset();
    down_.store(false);
    char text[64];
    std::snprintf(text, sizeof text, "PostgreSQL is back after %.1f s", took);
    line = text;
    log = outageLog_;
  }
  if (log) {
    log(false, line);
  } else {
    utils::StdLog(line);
  }
}

void PostgresPool::SetOutageLog(std::function<void(bool down, const std::string& line)> log) {
  std::lock_guard lock(mu_);
  outageLog_ = std::move(log);
}

void PostgresPool::GiveBack(std::unique_ptr<Slot> slot, bool broken, bool timedOut) {
  std::unique_ptr<Slot> dropped;
  std::vector<std::unique_ptr<Slot>> idle;
  {
    std::lock_guard lock(mu_);
    if (timedOut) {
      idle.swap(idle_);
      open_ -= idle.size();
    }
    // A connection opened before the server went away goes with it.
    if (slot && slot->generation != generation_) broken = true;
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
  // dropped and idle close their connections here, outside the lock.
}

PostgresPool::Lease::Lease(PostgresPool* pool, std::unique_ptr<Slot> slot) : pool_(pool), slot_(std::move(slot)) {}

PostgresPool::Lease::Lease() = default;

PostgresPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      slot_(std::move(other.slot_)),
      broken_(other.broken_),
      timedOut_(other.timedOut_) {}

PostgresPool::Lease& PostgresPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    slot_ = std::move(other.slot_);
    broken_ = other.broken_;
    timedOut_ = other.timedOut_;
  }
  return *this;
}

PostgresPool::Lease::~Lease() { Release(); }

void PostgresPool::Lease::Release() {
  if (pool_ && slot_) {
    const bool broken = broken_ || !slot_->Open();
    pool_->GiveBack(std::move(slot_), broken, timedOut_);
  }
  pool_ = nullptr;
  slot_.reset();
  broken_ = false;
  timedOut_ = false;
}

pg_conn* PostgresPool::Lease::Raw() { return slot_->raw; }

std::chrono::milliseconds PostgresPool::Lease::Timeout() const {
  return pool_ ? pool_->options_.statementTimeout : kDefaultPostgresStatementTimeout;
}

void PostgresPool::Lease::MarkBroken() { broken_ = true; }

void PostgresPool::Lease::MarkTimedOut() { broken_ = timedOut_ = true; }

void PostgresPool::Lease::MarkServerGone(const std::string& why) {
  broken_ = true;
  if (pool_ && slot_) pool_->ServerGone(slot_->generation, why);
}

void PostgresPool::Lease::MarkAnswered() {
  if (pool_ && slot_) pool_->Answered(slot_->generation);
}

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

}  // namespace

utils::Status PingPostgres(std::chrono::milliseconds deadline) {
  auto pool = PostgresDatabase;
  if (!pool) return utils::Error("PostgreSQL is not connected");
  const auto until = std::chrono::steady_clock::now() + deadline;
  const utils::Error late("PostgreSQL did not answer within " + std::to_string(deadline.count()) + " ms",
                          utils::ErrorKind::kTimeout);
  utils::Status last = late;
  for (int attempt = 0; attempt < kPingAttempts; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return late;
    auto [lease, err] = pool->Acquire(left);
    if (err) return err;
    const CommandOutcome ping = RunCommandBy(lease.Raw(), "SELECT pg_is_in_recovery()", until);
    switch (ping.wait) {
      case WaitOutcome::kDone:
        if (ping.failed) return utils::Error(pool->Scrub(ping.message));
        // A standby answers, but takes no write: the bot cannot work on it.
        if (ping.firstValue == "t") {
          lease.MarkServerGone("the server is a standby (read-only)");
          return utils::Error("the server is a standby (read-only)", utils::ErrorKind::kBroken);
        }
        lease.MarkAnswered();
        return utils::Ok();
      case WaitOutcome::kLate:
        lease.MarkBroken();  // its answer may still come: the connection cannot be reused
        return late;
      case WaitOutcome::kDead:
        lease.MarkServerGone(ping.message);
        last = utils::Error(pool->Scrub(ping.message), utils::ErrorKind::kBroken);
        break;
    }
  }
  return last;
}

}  // namespace database
