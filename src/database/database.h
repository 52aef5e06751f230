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

// "postgresql://USER:PASS@HOST/NAME?sslmode=disable" from PSQL_*; HOST is
// "localhost" only when PSQL_HOST is not set at all.
std::string getDSN();

// Each ends the process with status 1 (the error's message on standard error,
// never the URL or a password) when the store cannot be opened.
void ConnectPostgres();
void ConnectMongo();
void ConnectRedis();

// The context handed to the bot, made from the three handles.
tessera::DatabaseContext MakeDatabaseContext();

}  // namespace database
