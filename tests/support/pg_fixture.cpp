#include "support/pg_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pqxx/pqxx>
#include <random>
#include <sstream>
#include <thread>

#include "database/database.h"
#include "database/postgres.h"

#ifndef BOT_SOURCE_DIR
#define BOT_SOURCE_DIR ""
#endif

namespace testsupport {

namespace {

// Serialises template builds between test processes (a session advisory lock
// on the maintenance database).
constexpr int kTemplateLockClass = 0x626f74;  // "bot"
constexpr int kTemplateLockObject = 1;
// Copying one template from several processes at once can fail with "source
// database is being accessed by other users": retry this often, this far apart.
constexpr int kCreateAttempts = 60;
constexpr std::chrono::milliseconds kCreateBackoff{100};

struct ClusterAddress {
  std::string host, port, user;
};

bool ReadCluster(ClusterAddress& out) {
  const char* host = std::getenv("BOT_TEST_PG_HOST");
  const char* port = std::getenv("BOT_TEST_PG_PORT");
  const char* user = std::getenv("BOT_TEST_PG_USER");
  if (!host || !*host || !port || !*port || !user || !*user) return false;
  out = {host, port, user};
  return true;
}

std::string DsnOf(const ClusterAddress& c, const std::string& db) {
  return "postgresql://" + c.user + "@" + c.host + ":" + c.port + "/" + db + "?sslmode=disable";
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Makes sure the template database with these scripts exists; returns its name.
std::string EnsureTemplate(const ClusterAddress& cluster, const std::vector<std::string>& scripts) {
  std::string all;
  for (const auto& s : scripts) all += s;
  const std::string name = "bot_tmpl_" + Hex(Fnv1a(all));

  pqxx::connection admin(DsnOf(cluster, "postgres"));
  pqxx::nontransaction tx(admin);
  tx.exec("SELECT pg_advisory_lock(" + std::to_string(kTemplateLockClass) + ", " + std::to_string(kTemplateLockObject) +
          ")");
  struct Unlock {
    pqxx::nontransaction& tx;
    ~Unlock() {
      try {
        tx.exec("SELECT pg_advisory_unlock_all()");
      } catch (...) {
      }
    }
  } unlock{tx};

  auto r = tx.exec("SELECT datistemplate FROM pg_database WHERE datname = " + tx.quote(name));
  if (!r.empty() && r[0][0].as<bool>()) return name;
  if (!r.empty()) tx.exec("DROP DATABASE " + tx.quote_name(name) + " WITH (FORCE)");  // a build that died
  tx.exec("CREATE DATABASE " + tx.quote_name(name) + " TEMPLATE template0 ENCODING 'UTF8'");
  {
    pqxx::connection build(DsnOf(cluster, name));
    pqxx::nontransaction load(build);
    for (const auto& s : scripts) load.exec(s);
  }
  tx.exec("ALTER DATABASE " + tx.quote_name(name) + " IS_TEMPLATE true");
  return name;
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return "bot_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rd() % 1000000);
}

}  // namespace

struct PgTestDatabase::Admin {
  explicit Admin(const std::string& dsn) : conn(dsn) {}
  pqxx::connection conn;
};

std::string PgTestDatabase::RepoRoot() {
  if (const char* root = std::getenv("BOT_TEST_ROOT"); root && *root) return root;
  return BOT_SOURCE_DIR;
}

PgTestDatabase::PgTestDatabase() : PgTestDatabase(PgTestOptions{}) {}

PgTestDatabase::PgTestDatabase(PgTestOptions options) {
  ClusterAddress cluster;
  if (!ReadCluster(cluster)) {
    ADD_FAILURE() << "BOT_TEST_PG_HOST, BOT_TEST_PG_PORT and BOT_TEST_PG_USER must name the test PostgreSQL "
                     "cluster (scripts/test starts one)";
    return;
  }
  const std::string root = RepoRoot();
  std::vector<std::string> scripts(1);
  if (!ReadFile(root + "/db/schema.sql", scripts[0])) {
    ADD_FAILURE() << "cannot read " << root << "/db/schema.sql (set BOT_TEST_ROOT)";
    return;
  }
  if (options.loadSample) {
    scripts.emplace_back();
    if (!ReadFile(root + "/db/sample.sql", scripts[1])) {
      ADD_FAILURE() << "cannot read " << root << "/db/sample.sql";
      return;
    }
  }

  std::string lastError;
  try {
    const std::string tmpl = EnsureTemplate(cluster, scripts);
    name_ = UniqueName();
    pqxx::connection admin(DsnOf(cluster, "postgres"));
    bool created = false;
    for (int attempt = 0; attempt < kCreateAttempts && !created; ++attempt) {
      try {
        pqxx::nontransaction tx(admin);
        tx.exec("CREATE DATABASE " + tx.quote_name(name_) + " TEMPLATE " + tx.quote_name(tmpl));
        created = true;
      } catch (const pqxx::sql_error& e) {
        lastError = e.what();
        std::this_thread::sleep_for(kCreateBackoff);
      }
    }
    if (!created) {
      ADD_FAILURE() << "cannot create the test database: " << lastError;
      name_.clear();
      return;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "test PostgreSQL: " << e.what();
    name_.clear();
    return;
  }

  database::PostgresOptions poolOptions;
  poolOptions.poolSize = options.poolSize;
  auto [pool, err] = database::PostgresPool::Open(Dsn(), poolOptions);
  if (err) {
    ADD_FAILURE() << "cannot open the pool on the test database: " << err->Message();
    return;
  }
  pool_ = std::move(pool);
  if (options.setGlobal) {
    database::PostgresDatabase = pool_;
    setGlobal_ = true;
  }
  ok_ = true;
}

PgTestDatabase::~PgTestDatabase() {
  if (setGlobal_ && database::PostgresDatabase == pool_) database::PostgresDatabase.reset();
  pool_.reset();
  {
    std::lock_guard lock(mu_);
    admin_.reset();
  }
  if (name_.empty()) return;
  ClusterAddress cluster;
  if (!ReadCluster(cluster)) return;
  try {
    pqxx::connection admin(DsnOf(cluster, "postgres"));
    pqxx::nontransaction tx(admin);
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name_) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot drop the test database " << name_ << ": " << e.what();
  }
}

std::string PgTestDatabase::Dsn() const {
  ClusterAddress cluster;
  if (!ReadCluster(cluster)) return {};
  return DsnOf(cluster, name_);
}

bool PgTestDatabase::Exec(const std::string& sql) {
  std::lock_guard lock(mu_);
  try {
    if (!admin_) admin_ = std::make_unique<Admin>(Dsn());
    pqxx::nontransaction tx(admin_->conn);
    tx.exec(sql);
    return true;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "Exec(" << sql << "): " << e.what();
    return false;
  }
}

std::vector<std::vector<std::string>> PgTestDatabase::Query(const std::string& sql) {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::string>> rows;
  try {
    if (!admin_) admin_ = std::make_unique<Admin>(Dsn());
    pqxx::nontransaction tx(admin_->conn);
    const pqxx::result r = tx.exec(sql);
    for (const auto& row : r) {
      std::vector<std::string> values;
      for (const auto& field : row) values.emplace_back(field.is_null() ? "" : field.c_str());
      rows.push_back(std::move(values));
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "Query(" << sql << "): " << e.what();
    rows.clear();
  }
  return rows;
}

std::string PgTestDatabase::QueryValue(const std::string& sql) {
  const auto rows = Query(sql);
  if (rows.empty() || rows[0].empty()) return {};
  return rows[0][0];
}

PgPrivateCluster::PgPrivateCluster() {
  char dir[] = "/tmp/bot-pg-XXXXXX";
  if (!::mkdtemp(dir)) {
    ADD_FAILURE() << "cannot make a directory for the private cluster";
    return;
  }
  dir_ = dir;
  const std::string command = PgTestDatabase::RepoRoot() + "/scripts/pg-cluster start " + dir_ + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) {
    ADD_FAILURE() << "cannot run " << command;
    return;
  }
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  const int status = ::pclose(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (status != 0 || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    ADD_FAILURE() << command << ": " << text;
    return;
  }
  port_ = text;
  ok_ = true;
}

PgPrivateCluster::~PgPrivateCluster() {
  if (dir_.empty()) return;
  const std::string stop = PgTestDatabase::RepoRoot() + "/scripts/pg-cluster stop " + dir_ + " >/dev/null 2>&1";
  if (std::system(stop.c_str()) != 0) ADD_FAILURE() << "cannot stop the private cluster in " << dir_;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool PgPrivateCluster::Script(const std::string& args) {
  const std::string command = PgTestDatabase::RepoRoot() + "/scripts/pg-cluster " + args + " >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) return true;
  ADD_FAILURE() << "scripts/pg-cluster " << args << " failed";
  return false;
}

bool PgPrivateCluster::Restart(const std::string& mode) { return Script("restart " + dir_ + " " + mode); }

bool PgPrivateCluster::Stop() { return Script("stop " + dir_); }

bool PgPrivateCluster::Start() { return Script("start " + dir_ + " " + port_); }

std::string PgPrivateCluster::Dsn(const std::string& db) const {
  return "postgresql://postgres@127.0.0.1:" + port_ + "/" + db + "?sslmode=disable";
}

bool PgPrivateCluster::Exec(const std::string& db, const std::string& sql) {
  try {
    pqxx::connection conn(Dsn(db));
    pqxx::nontransaction tx(conn);
    tx.exec(sql);
    return true;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "Exec(" << sql << "): " << e.what();
    return false;
  }
}

std::string PgPrivateCluster::QueryValue(const std::string& db, const std::string& sql) {
  try {
    pqxx::connection conn(Dsn(db));
    pqxx::nontransaction tx(conn);
    const pqxx::result r = tx.exec(sql);
    if (r.empty() || r[0][0].is_null()) return {};
    return r[0][0].c_str();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "QueryValue(" << sql << "): " << e.what();
    return {};
  }
}

}  // namespace testsupport
