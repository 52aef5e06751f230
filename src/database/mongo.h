// The MongoDB connection: one thread-safe pool of driver clients shared by
// every task, created at start-up from the MONGO_* settings.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "utils/error.h"

struct _mongoc_client_pool_t;  // mongoc_client_pool_t of libmongoc
struct _mongoc_client_t;       // mongoc_client_t of libmongoc

namespace database {

// The time-outs that bound one insert when MongoDB is unreachable or silent:
// server selection, connecting and every socket read or write, and the wait
// for a free client when all of the pool's clients are in use. Only the log
// store's writer waits on them; no task that logs ever does.
inline constexpr int32_t kMongoDeadlineMs = 10000;

class MongoPool;

// What became of one document of an unordered insert that the server answered.
enum class InsertFate : uint8_t {
  kStored,         // stored now
  kAlreadyStored,  // its _id was there already: an earlier attempt stored it
  kRefused,        // refused for good (validation, size, ...): retrying cannot help
};

struct InsertManyResult {
  std::vector<InsertFate> fates;  // one per document, in the order given
  std::string refusal;            // the first refused document's error message
};

// One client of a pool kept by a single thread for its whole life (the log
// store's writer). Not safe for concurrent calls.
class MongoDedicatedClient {
 public:
  ~MongoDedicatedClient();  // gives the client back to its pool
  MongoDedicatedClient(const MongoDedicatedClient&) = delete;
  MongoDedicatedClient& operator=(const MongoDedicatedClient&) = delete;

  // One unordered insert of `documents` (BSON bytes) into database.collection.
  // An error when the batch failed as a whole (unreachable, silent, a command
  // error): nothing is known of any document, which may or may not be stored.
  utils::Result<InsertManyResult> InsertMany(const std::string& database, const std::string& collection,
                                             const std::vector<std::span<const uint8_t>>& documents);

 private:
  friend class MongoPool;
  MongoDedicatedClient(std::shared_ptr<MongoPool> pool, _mongoc_client_t* client);

  std::shared_ptr<MongoPool> pool_;
  _mongoc_client_t* client_;
};

class MongoPool : public std::enable_shared_from_this<MongoPool> {
 public:
  ~MongoPool();
  MongoPool(const MongoPool&) = delete;
  MongoPool& operator=(const MongoPool&) = delete;

  // Takes one client out of the pool for a single thread's own use; null when
  // none is free within the pool's wait.
  std::unique_ptr<MongoDedicatedClient> Dedicated();

 private:
  friend utils::Result<std::shared_ptr<MongoPool>> OpenMongo(const std::string& uri);
  MongoPool(std::shared_ptr<void> driver, _mongoc_client_pool_t* pool);

  friend class MongoDedicatedClient;
  std::shared_ptr<void> driver_;  // keeps the driver initialised while the pool lives
  _mongoc_client_pool_t* pool_;   // thread-safe; owned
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
