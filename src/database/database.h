// The store connections made at start-up and their process-wide handles.
#pragma once

#include <memory>
#include <string>

#include "tessera/dispatch/database_context.h"
#include "utils/error.h"

namespace database {

class PostgresPool;  // database/postgres.h
class MongoPool;     // database/mongo.h
class RedisHandle;   // database/redis.h

// Set once by start-up before any other task runs, never changed afterwards.
extern std::shared_ptr<PostgresPool> PostgresDatabase;
extern std::shared_ptr<MongoPool> MongoClient;
extern std::shared_ptr<RedisHandle> RedisClient;

// "postgresql://USER:PASS@HOST/NAME?sslmode=MODE" from PSQL_*; HOST is
// "localhost" only when PSQL_HOST is not set at all (a comma list of hosts
// works, libpq's multi-host form). USER, PASS, HOST and NAME go in as they
// stand. MODE is PSQL_SSLMODE, "disable" when unset or empty; then, each
// percent-encoded when set and not empty: target_session_attrs
// (PostgresSessionAttrs), sslrootcert (PSQL_SSLROOTCERT), sslcert
// (PSQL_SSLCERT) and sslkey (PSQL_SSLKEY).
std::string getDSN();
// PSQL_TARGET_SESSION_ATTRS when set and not empty; otherwise "read-write"
// when PSQL_HOST names more than one host, and "" (libpq's default) when not.
std::string PostgresSessionAttrs();
// PSQL_SSLMODE and PSQL_TARGET_SESSION_ATTRS hold values libpq takes (or are
// unset or empty); otherwise an error of one line that names the setting.
utils::Status CheckPostgresSettings();

// Each ends the process with status 1 (the error's message on standard error,
// one line, never the URL or a password) when the store cannot be opened or
// its settings are refused.
void ConnectPostgres();
void ConnectMongo();
void ConnectRedis();

// The context handed to the bot, made from the three handles.
tessera::DatabaseContext MakeDatabaseContext();

}  // namespace database
