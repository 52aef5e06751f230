#include "database/database.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/postgres.h"
#include "database/redis.h"
#include "utils/stdlog.h"

namespace database {

// MongoClient lives with the MongoDB seam (database/mongo.cpp).
std::shared_ptr<PostgresPool> PostgresDatabase;
std::shared_ptr<RedisHandle> RedisClient;

namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string getDSN() {
  const char* host = std::getenv("PSQL_HOST");
  return "postgresql://" + EnvOrEmpty("PSQL_USER") + ":" + EnvOrEmpty("PSQL_PASS") + "@" +
         (host ? std::string(host) : std::string("localhost")) + "/" + EnvOrEmpty("PSQL_NAME") + "?sslmode=disable";
}

void ConnectPostgres() {
  auto [pool, err] = PostgresPool::Open(getDSN(), PostgresOptions::FromEnv());
  if (err) utils::StdLogAndExit(err->Message());
  PostgresDatabase = std::move(pool);
}

void ConnectRedis() { RedisClient = RedisHandle::FromEnv(); }

tessera::DatabaseContext MakeDatabaseContext() {
  return tessera::DatabaseContext{PostgresDatabase, MongoClient, RedisClient};
}

}  // namespace database
