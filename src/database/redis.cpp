#include "database/redis.h"

#include <hiredis/hiredis.h>

#include <sys/time.h>
#include <cstdlib>

namespace database {

namespace {

// Connecting gives up after this long so that a missing service cannot hang a
// command for the operating system's TCP time-out.
constexpr timeval kRedisConnectTimeout{2, 0};

std::string ReplyText(const redisReply* reply) {
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    case REDIS_REPLY_NIL:
      return {};
    case REDIS_REPLY_ARRAY: {
      std::string text;
      for (size_t i = 0; i < reply->elements; ++i) {
        if (i > 0) text.push_back('\n');
        text += ReplyText(reply->element[i]);
      }
      return text;
    }
    default:
      return {};
  }
}

}  // namespace

struct RedisHandle::Connection {
  redisContext* ctx = nullptr;
  ~Connection() {
    if (ctx) redisFree(ctx);
  }
};

std::shared_ptr<RedisHandle> RedisHandle::FromEnv() {
  const char* host = std::getenv("REDIS_HOST");
  return std::make_shared<RedisHandle>(host && *host ? host : "localhost", kRedisPort, kRedisDatabase);
}

RedisHandle::RedisHandle(std::string host, int port, int db) : host_(std::move(host)), port_(port), db_(db) {}

RedisHandle::~RedisHandle() = default;

bool RedisHandle::Connected() const {
  std::lock_guard lock(mu_);
  return connectedOnce_;
}

utils::Result<std::string> RedisHandle::Command(const std::vector<std::string>& words) {
  if (words.empty()) return {{}, utils::Error("redis: empty command")};
  // The connection is taken out of the handle for the command, so no lock is
  // held while talking to the server; a concurrent command opens its own.
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
  }
  if (!conn) {
    conn = std::make_unique<Connection>();
    conn->ctx = redisConnectWithTimeout(host_.c_str(), port_, kRedisConnectTimeout);
    if (conn->ctx == nullptr) return {{}, utils::Error("redis: cannot allocate a connection")};
    if (conn->ctx->err) return {{}, utils::Error(std::string("redis: ") + conn->ctx->errstr)};
    if (db_ != 0) {
      auto* reply = static_cast<redisReply*>(redisCommand(conn->ctx, "SELECT %d", db_));
      if (reply == nullptr) return {{}, utils::Error(std::string("redis: ") + conn->ctx->errstr)};
      freeReplyObject(reply);
    }
  }
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  auto* reply =
      static_cast<redisReply*>(redisCommandArgv(conn->ctx, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (reply == nullptr) {
    // The context is unusable after an I/O error: drop it.
    return {{}, utils::Error(std::string("redis: ") + conn->ctx->errstr)};
  }
  utils::Result<std::string> result;
  if (reply->type == REDIS_REPLY_ERROR) {
    result.err = utils::Error("redis: " + std::string(reply->str, reply->len));
  } else {
    result.value = ReplyText(reply);
  }
  freeReplyObject(reply);
  std::lock_guard lock(mu_);
  if (!conn_) conn_ = std::move(conn);
  connectedOnce_ = true;
  return result;
}

}  // namespace database
