// The three store handles handed to every executor, and the scope of the
// task it runs in, for the store's changes. The framework only passes them
// on; it never looks inside.
#pragma once

#include <memory>

namespace database {
class PostgresPool;
class MongoPool;
class RedisHandle;
}  // namespace database

namespace tessera {
namespace send {
class UpdateScope;  // durability/reply_capture.h
}  // namespace send

struct DatabaseContext {
  std::shared_ptr<database::PostgresPool> PostgresSQL;
  std::shared_ptr<database::MongoPool> MongoDB;
  std::shared_ptr<database::RedisHandle> Redis;
  // The task's scope (the same as its MsgContext's); null outside any update.
  // The store's changes take it, so that their replies wait for the commit.
  send::UpdateScope* Scope = nullptr;
};

}  // namespace tessera
