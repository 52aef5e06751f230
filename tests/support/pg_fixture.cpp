#include "support/pg_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "database/database.h"
#include "database/postgres.h"
#include "support/pg_session.h"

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
utils::Result<std::string> EnsureTemplate(const ClusterAddress& cluster, const std::vector<std::string>& scripts) {
  std::string all;
  for (const auto& s : scripts) all += s;
  const std::string name = "bot_tmpl_" + Hex(Fnv1a(all));

  auto [admin, err] = PgSession::Open(DsnOf(cluster, "postgres"));
  if (err) return {{}, std::move(err)};
  if (auto locked = admin.Run("SELECT pg_advisory_lock(" + std::to_string(kTemplateLockClass) + ", " +
                              std::to_string(kTemplateLockObject) + ")");
      locked.err) {
    return {{}, std::move(locked.err)};
  }
  // The session's end would release the lock too; this releases it before
  // the session is closed.
  struct Unlock {
    PgSession& admin;
    ~Unlock() { (void)admin.Run("SELECT pg_advisory_unlock_all()"); }
  } unlock{admin};

  const std::string quoted = admin.Identifier(name);
  auto [found, findErr] = admin.Run("SELECT datistemplate FROM pg_database WHERE datname = " + admin.Literal(name));
  if (findErr) return {{}, std::move(findErr)};
  if (!found.empty() && found[0][0] == "t") return {name, utils::Ok()};
  auto step = [&](const std::string& sql) { return admin.Run(sql).err; };
  if (!found.empty()) {  // a build that died
    if (auto e = step("DROP DATABASE " + quoted + " WITH (FORCE)")) return {{}, std::move(e)};
  }
  if (auto e = step("CREATE DATABASE " + quoted + " TEMPLATE template0 ENCODING 'UTF8'")) return {{}, std::move(e)};
  {
    auto [build, buildErr] = PgSession::Open(DsnOf(cluster, name));
    if (buildErr) return {{}, std::move(buildErr)};
    for (const auto& s : scripts) {
      if (auto e = build.Run(s).err) return {{}, utils::Error("loading the template: " + e->Message())};
    }
  }
  if (auto e = step("ALTER DATABASE " + quoted + " IS_TEMPLATE true")) return {{}, std::move(e)};
  return {name, utils::Ok()};
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return "bot_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rd() % 1000000);
}

}  // namespace

struct PgTestDatabase::Admin {
  PgSession session;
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

  auto [tmpl, tmplErr] = EnsureTemplate(cluster, scripts);
  if (tmplErr) {
    ADD_FAILURE() << "test PostgreSQL: " << tmplErr->Message();
    return;
  }
  auto [admin, adminErr] = PgSession::Open(DsnOf(cluster, "postgres"));
  if (adminErr) {
    ADD_FAILURE() << "test PostgreSQL: " << adminErr->Message();
    return;
  }
  name_ = UniqueName();
  std::string lastError;
  bool created = false;
  for (int attempt = 0; attempt < kCreateAttempts && !created; ++attempt) {
    auto err = admin.Run("CREATE DATABASE " + admin.Identifier(name_) + " TEMPLATE " + admin.Identifier(tmpl)).err;
    if (!err) {
      created = true;
    } else if (err->Kind() == utils::ErrorKind::kBroken) {
      ADD_FAILURE() << "test PostgreSQL: " << err->Message();
      name_.clear();
      return;
    } else {
      lastError = err->Message();
      std::this_thread::sleep_for(kCreateBackoff);
    }
  }
  if (!created) {
    ADD_FAILURE() << "cannot create the test database: " << lastError;
    name_.clear();
    return;
  }

  database::PostgresOptions poolOptions;
  poolOptions.poolSize = options.poolSize;
  if (options.failoverWait) poolOptions.failoverWait = *options.failoverWait;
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
  auto [admin, err] = PgSession::Open(DsnOf(cluster, "postgres"));
  if (!err) err = admin.Run("DROP DATABASE IF EXISTS " + admin.Identifier(name_) + " WITH (FORCE)").err;
  if (err) ADD_FAILURE() << "cannot drop the test database " << name_ << ": " << err->Message();
}

std::string PgTestDatabase::Dsn() const {
  ClusterAddress cluster;
  if (!ReadCluster(cluster)) return {};
  return DsnOf(cluster, name_);
}

utils::Result<SqlRows> PgTestDatabase::Run(const std::string& sql) {
  std::lock_guard lock(mu_);
  if (!admin_ || !admin_->session.Connected()) {
    auto [session, err] = PgSession::Open(Dsn());
    if (err) return {{}, std::move(err)};
    admin_ = std::make_unique<Admin>(Admin{std::move(session)});
  }
  auto result = admin_->session.Run(sql);
  // A lost session is opened again by the next call.
  if (result.err && result.err->Kind() == utils::ErrorKind::kBroken) admin_.reset();
  return result;
}

bool PgTestDatabase::Exec(const std::string& sql) {
  auto err = Run(sql).err;
  if (err) ADD_FAILURE() << "Exec(" << sql << "): " << err->Message();
  return !err;
}

std::vector<std::vector<std::string>> PgTestDatabase::Query(const std::string& sql) {
  auto [rows, err] = Run(sql);
  if (err) ADD_FAILURE() << "Query(" << sql << "): " << err->Message();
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
  auto [session, err] = PgSession::Open(Dsn(db));
  if (!err) err = session.Run(sql).err;
  if (err) ADD_FAILURE() << "Exec(" << sql << "): " << err->Message();
  return !err;
}

std::string PgPrivateCluster::QueryValue(const std::string& db, const std::string& sql) {
  auto [session, err] = PgSession::Open(Dsn(db));
  if (err) {
    ADD_FAILURE() << "QueryValue(" << sql << "): " << err->Message();
    return {};
  }
  auto [value, queryErr] = session.Value(sql);
  if (queryErr) ADD_FAILURE() << "QueryValue(" << sql << "): " << queryErr->Message();
  return value;
}

}  // namespace testsupport
