#include "database/database.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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

// The values libpq takes for sslmode and target_session_attrs.
const std::vector<std::string> kSslModes = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
const std::vector<std::string> kSessionAttrs = {"any",     "read-write", "read-only",
                                                "primary", "standby",    "prefer-standby"};

std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
  return out;
}

// A setting's value as one query parameter of the URL: everything but
// unreserved characters and "/" percent-encoded, so that no value can end
// its parameter or add another.
std::string QueryValue(const std::string& value) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// One line whatever libpq wrote (it writes a line per host it tried).
std::string OneLine(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') {
      out += text[i] == '\t' ? ' ' : text[i];
      continue;
    }
    while (i + 1 < text.size() && std::isspace(static_cast<unsigned char>(text[i + 1]))) ++i;
    if (i + 1 < text.size()) out += "; ";
  }
  return out;
}

}  // namespace

std::string PostgresSessionAttrs() {
  const std::string set = EnvOrEmpty("PSQL_TARGET_SESSION_ATTRS");
  if (!set.empty()) return set;
  const char* host = std::getenv("PSQL_HOST");
  return host && std::string(host).find(',') != std::string::npos ? "read-write" : "";
}

utils::Status CheckPostgresSettings() {
  const std::string mode = EnvOrEmpty("PSQL_SSLMODE");
  if (!mode.empty() && std::find(kSslModes.begin(), kSslModes.end(), mode) == kSslModes.end()) {
    return utils::Error("PSQL_SSLMODE must be one of " + Joined(kSslModes));
  }
  const std::string attrs = EnvOrEmpty("PSQL_TARGET_SESSION_ATTRS");
  if (!attrs.empty() && std::find(kSessionAttrs.begin(), kSessionAttrs.end(), attrs) == kSessionAttrs.end()) {
    return utils::Error("PSQL_TARGET_SESSION_ATTRS must be one of " + Joined(kSessionAttrs));
  }
  return utils::Ok();
}

std::string getDSN() {
  const char* host = std::getenv("PSQL_HOST");
  const std::string mode = EnvOrEmpty("PSQL_SSLMODE");
  std::string url = "postgresql://" + EnvOrEmpty("PSQL_USER") + ":" + EnvOrEmpty("PSQL_PASS") + "@" +
                    (host ? std::string(host) : std::string("localhost")) + "/" + EnvOrEmpty("PSQL_NAME") +
                    "?sslmode=" + QueryValue(mode.empty() ? "disable" : mode);
  if (const std::string attrs = PostgresSessionAttrs(); !attrs.empty()) {
    url += "&target_session_attrs=" + QueryValue(attrs);
  }
  for (const auto& [setting, key] : {std::pair{"PSQL_SSLROOTCERT", "sslrootcert"}, std::pair{"PSQL_SSLCERT", "sslcert"},
                                     std::pair{"PSQL_SSLKEY", "sslkey"}}) {
    if (const std::string path = EnvOrEmpty(setting); !path.empty())
      url += std::string("&") + key + "=" + QueryValue(path);
  }
  return url;
}

void ConnectPostgres() {
  if (auto err = CheckPostgresSettings()) {
    utils::StdLog(err->Message());
    std::exit(1);
  }
  auto [pool, err] = PostgresPool::Open(getDSN(), PostgresOptions::FromEnv());
  if (err) {
    utils::StdLog(OneLine(err->Message()));
    std::exit(1);
  }
  PostgresDatabase = std::move(pool);
}

void ConnectRedis() { RedisClient = RedisHandle::FromEnv(); }

tessera::DatabaseContext MakeDatabaseContext() {
  return tessera::DatabaseContext{PostgresDatabase, MongoClient, RedisClient};
}

}  // namespace database
