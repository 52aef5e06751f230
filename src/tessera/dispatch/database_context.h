// The three store handles handed to every executor. The framework only passes
// them on; it never looks inside.
#pragma once

#include <memory>

namespace database {
class PostgresPool;
class MongoPool;
class RedisHandle;
}  // namespace database

namespace tessera {

struct DatabaseContext {
  std::shared_ptr<database::PostgresPool> PostgresSQL;
  std::shared_ptr<database::MongoPool> MongoDB;
  std::shared_ptr<database::RedisHandle> Redis;
};

}  // namespace tessera
