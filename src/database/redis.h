// The Redis handle: where the Redis service is, and a connection opened only
// when the first command is sent. Nothing in the bot sends one today, so the
// process never connects to Redis.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/error.h"

namespace database {

inline constexpr int kRedisPort = 6379;
inline constexpr int kRedisDatabase = 0;

class RedisHandle {
 public:
  // host from REDIS_HOST ("localhost" when unset or empty).
  static std::shared_ptr<RedisHandle> FromEnv();
  RedisHandle(std::string host, int port, int db);
  ~RedisHandle();
  RedisHandle(const RedisHandle&) = delete;
  RedisHandle& operator=(const RedisHandle&) = delete;

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  int Database() const { return db_; }
  // True once a command has gone through a connection.
  bool Connected() const;

  // Sends one command given as its words ("PING"), connecting (and selecting
  // the database) first if needed; the reply as text, or an error value.
  utils::Result<std::string> Command(const std::vector<std::string>& words);

 private:
  struct Connection;

  const std::string host_;
  const int port_;
  const int db_;
  mutable std::mutex mu_;             // guards conn_ and connectedOnce_
  std::unique_ptr<Connection> conn_;  // idle connection, if any
  bool connectedOnce_ = false;
};

}  // namespace database
