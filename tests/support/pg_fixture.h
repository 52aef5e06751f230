// A fresh PostgreSQL database per test on the private test cluster named by
// BOT_TEST_PG_HOST, BOT_TEST_PG_PORT and BOT_TEST_PG_USER. The database is a
// copy of a template built once from db/schema.sql (and db/sample.sql when
// asked), the store's pool is opened on it and set as
// database::PostgresDatabase, and everything is dropped at the end.
//
// A missing cluster fails the test (it is not skipped). Check Ok() first:
//   testsupport::PgTestDatabase db;
//   ASSERT_TRUE(db.Ok());
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace database {
class PostgresPool;
}  // namespace database

namespace testsupport {

struct PgTestOptions {
  bool loadSample = true;  // db/sample.sql on top of db/schema.sql
  bool setGlobal = true;   // make the pool database::PostgresDatabase
  size_t poolSize = 16;
};

class PgTestDatabase {
 public:
  PgTestDatabase();
  explicit PgTestDatabase(PgTestOptions options);
  // Resets database::PostgresDatabase if it is this pool, closes the pool and
  // drops the database (also while other sessions are still connected).
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  // False after a set-up failure (already reported as a test failure).
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  // "postgresql://user@host:port/name?sslmode=disable" of this database.
  std::string Dsn() const;
  std::shared_ptr<database::PostgresPool> Pool() const { return pool_; }

  // Runs sql (one or more statements, no parameters) for set-up; a failure is
  // a test failure (ADD_FAILURE) and returns false.
  bool Exec(const std::string& sql);
  // The rows of sql as text, NULL as "" (a failure: ADD_FAILURE, no rows).
  std::vector<std::vector<std::string>> Query(const std::string& sql);
  // The first column of the first row, "" when there is none.
  std::string QueryValue(const std::string& sql);

  // The repository root (BOT_TEST_ROOT, else the source tree built from).
  static std::string RepoRoot();

 private:
  struct Admin;

  bool ok_ = false;
  std::string name_;
  std::shared_ptr<database::PostgresPool> pool_;
  bool setGlobal_ = false;
  std::mutex mu_;  // guards admin_
  std::unique_ptr<Admin> admin_;
};

// A PostgreSQL cluster of the test's own (scripts/pg-cluster in a temporary
// directory), for server settings that would disturb the shared test cluster.
// Stopped and removed when destroyed. Check Ok() first.
class PgPrivateCluster {
 public:
  PgPrivateCluster();
  ~PgPrivateCluster();
  PgPrivateCluster(const PgPrivateCluster&) = delete;
  PgPrivateCluster& operator=(const PgPrivateCluster&) = delete;

  bool Ok() const { return ok_; }
  // "postgresql://postgres@127.0.0.1:port/db?sslmode=disable".
  std::string Dsn(const std::string& db) const;
  // Runs sql on db as the superuser, outside a transaction block; a failure
  // is a test failure (ADD_FAILURE) and returns false.
  bool Exec(const std::string& db, const std::string& sql);
  // The first column of the first row, "" when there is none.
  std::string QueryValue(const std::string& db, const std::string& sql);

  int Port() const { return port_.empty() ? 0 : std::stoi(port_); }
  // The cluster's directory (its data directory is Dir() + "/data").
  const std::string& Dir() const { return dir_; }
  // pg_ctl restart with the shutdown mode "fast" or "immediate"; Stop, and
  // Start again on the same port. Each waits until it is done; false (and a
  // test failure) when it fails.
  bool Restart(const std::string& mode);
  bool Stop();
  bool Start();

 private:
  bool Script(const std::string& args);

  bool ok_ = false;
  std::string dir_;
  std::string port_;
};

}  // namespace testsupport
