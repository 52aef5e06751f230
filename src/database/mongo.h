// The MongoDB connection: one thread-safe pool of driver clients shared by
// every task, created at start-up from the MONGO_* settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utils/error.h"

struct _bson_t;                // bson_t of libbson
struct _mongoc_client_pool_t;  // mongoc_client_pool_t of libmongoc

namespace database {

// The time-outs that bound one insert when MongoDB is unreachable or silent:
// server selection, connecting and every socket read or write, and the wait
// for a free client when all of the pool's clients are in use.
inline constexpr int32_t kMongoDeadlineMs = 10000;

class MongoPool {
 public:
  ~MongoPool();
  MongoPool(const MongoPool&) = delete;
  MongoPool& operator=(const MongoPool&) = delete;

  // Takes a client from the pool, inserts `document` as one document into
  // database.collection, gives the client back. The error's message is the
  // driver's.
  utils::Status InsertOne(const std::string& database, const std::string& collection,
                          const _bson_t& document);

 private:
  friend utils::Result<std::shared_ptr<MongoPool>> OpenMongo(const std::string& uri);
  MongoPool(std::shared_ptr<void> driver, _mongoc_client_pool_t* pool);

  std::shared_ptr<void> driver_;  // keeps the driver initialised while the pool lives
  _mongoc_client_pool_t* pool_;     // thread-safe; owned
};

// Creates a pool from a connection string. The compressors snappy, zlib and
// zstd and the time-outs of kMongoDeadlineMs are set unless the string sets
// them itself. Does not wait for the server: an unreachable one shows up only
// as failed inserts. An error for a malformed string or an empty user name;
// its message never holds the password or the string.
utils::Result<std::shared_ptr<MongoPool>> OpenMongo(const std::string& uri);

// "mongodb://MONGO_USER:MONGO_PASS@HOST:27017"; HOST is MONGO_HOST when the
// variable is set (even to an empty value), else "localhost".
std::string MongoURIFromEnv();

}  // namespace database
