#include "database/postgres.h"

#include <cstdlib>
#include <exception>
#include <pqxx/pqxx>
#include <unordered_set>
#include <utility>

namespace database {

struct PostgresPool::Slot {
  std::unique_ptr<pqxx::connection> conn;
  std::unordered_set<std::string> prepared;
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
    : dsn_(std::move(dsn)), password_(PasswordOf(dsn_)), options_(options) {}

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
  try {
    auto slot = std::make_unique<Slot>();
    slot->conn = std::make_unique<pqxx::connection>(WithConnectTimeout(dsn_));
    // Time stamps travel as text; a fixed zone and style make them exact.
    slot->conn->set_variable("TimeZone", "'UTC'");
    slot->conn->set_variable("DateStyle", "'ISO, YMD'");
    return {std::move(slot), utils::Ok()};
  } catch (const std::exception& e) {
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

utils::Result<PostgresPool::Lease> PostgresPool::Acquire() {
  const auto deadline = std::chrono::steady_clock::now() + options_.acquireWait;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      std::unique_ptr<Slot> slot = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (slot->conn && slot->conn->is_open()) return {Lease(this, std::move(slot)), utils::Ok()};
      // A connection that went away while idle: open a fresh one in its place.
      slot.reset();
      auto [fresh, err] = Connect();
      if (err) {
        GiveBack(nullptr, true);
        return {Lease(), err};
      }
      return {Lease(this, std::move(fresh)), utils::Ok()};
    }
    if (open_ < options_.poolSize) {
      ++open_;
      lock.unlock();
      auto [fresh, err] = Connect();
      if (err) {
        GiveBack(nullptr, true);
        return {Lease(), err};
      }
      return {Lease(this, std::move(fresh)), utils::Ok()};
    }
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.poolSize) {
      return {Lease(), utils::Error("no free PostgreSQL connection within " +
                                    std::to_string(options_.acquireWait.count()) + " ms")};
    }
  }
}

size_t PostgresPool::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

void PostgresPool::GiveBack(std::unique_ptr<Slot> slot, bool broken) {
  std::unique_ptr<Slot> dropped;
  {
    std::lock_guard lock(mu_);
    if (broken || !slot) {
      dropped = std::move(slot);
      --open_;
    } else {
      idle_.push_back(std::move(slot));
    }
  }
  returned_.notify_one();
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

void PostgresPool::Lease::Prepare(const char* name, const char* sql) {
  if (slot_->prepared.count(name) != 0) return;
  slot_->conn->prepare(name, sql);
  slot_->prepared.insert(name);
}

void PostgresPool::Lease::MarkBroken() { broken_ = true; }

}  // namespace database
