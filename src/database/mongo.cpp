#include "database/mongo.h"

#include <mongoc/mongoc.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "database/database.h"
#include "utils/secrets.h"
#include "utils/stdlog.h"
#include "utils/url_password.h"

namespace database {

std::shared_ptr<MongoPool> MongoClient;

namespace {

constexpr char kCompressors[] = "snappy,zlib,zstd";
constexpr char kDefaultHost[] = "localhost";

// Replaces every occurrence of secret in text.
void Scrub(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
    at += 3;
  }
}

// The connection strings and passwords of every pool opened, kept out of the
// driver's own diagnostics.
struct Secrets {
  std::mutex mu;
  std::vector<std::string> uris;       // guarded by mu
  std::vector<std::string> passwords;  // guarded by mu

  // text without any of them (mu held): a connection string whole, a
  // password in every form and piece (utils::MaskPassword).
  void MaskLocked(std::string& text) const {
    for (const std::string& uri : uris) Scrub(text, uri);
    for (const std::string& password : passwords) text = utils::MaskPassword(std::move(text), password);
  }
};

Secrets& DriverSecrets() {
  static Secrets* secrets = new Secrets;  // used by driver threads until the process ends
  return *secrets;
}

// The driver's diagnostics: warnings and worse go to standard error as one
// line each, without any secret; its debug and info chatter (a monitor line
// every half second while the server is down) is dropped.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  std::string line =
      std::string(domain ? domain : "mongoc") + ": " + mongoc_log_level_str(level) + ": " + (message ? message : "");
  {
    Secrets& secrets = DriverSecrets();
    std::lock_guard lock(secrets.mu);
    secrets.MaskLocked(line);
  }
  line = utils::RedactSecrets(std::move(line)) + '\n';
  ssize_t written;
  do {
    written = ::write(STDERR_FILENO, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

// mongoc_init once per process; mongoc_cleanup once, after the last pool is
// gone (the driver cannot be initialised again after a cleanup).
struct Driver {
  Driver() {
    mongoc_log_set_handler(DriverLog, nullptr);
    mongoc_init();
  }
  ~Driver() { mongoc_cleanup(); }
};

std::shared_ptr<Driver> SharedDriver() {
  static std::mutex mu;
  static std::shared_ptr<Driver> driver;  // released at exit; every pool keeps its own reference
  std::lock_guard lock(mu);
  if (!driver) driver = std::make_shared<Driver>();
  return driver;
}

// A driver error whose message may quote the connection string: keep the
// password and the string itself out of it.
utils::Error SafeError(std::string message, const std::string& uri) {
  Scrub(message, uri);
  message = utils::MaskPassword(std::move(message), utils::UrlPassword(uri));
  if (message.empty()) message = "invalid MongoDB connection string";
  return utils::Error(std::move(message));
}

// A driver message without any connection string or password of a pool.
std::string WithoutSecrets(std::string message) {
  Secrets& secrets = DriverSecrets();
  std::lock_guard lock(secrets.mu);
  secrets.MaskLocked(message);
  return message;
}

void SetDefaultInt32(mongoc_uri_t* uri, const char* option, int32_t value) {
  if (!mongoc_uri_has_option(uri, option)) mongoc_uri_set_option_as_int32(uri, option, value);
}

}  // namespace

MongoPool::MongoPool(std::shared_ptr<void> driver, mongoc_client_pool_t* pool)
    : driver_(std::move(driver)), pool_(pool) {}

MongoPool::~MongoPool() { mongoc_client_pool_destroy(pool_); }

std::unique_ptr<MongoDedicatedClient> MongoPool::Dedicated() {
  mongoc_client_t* client = mongoc_client_pool_pop(pool_);
  if (client == nullptr) return nullptr;
  return std::unique_ptr<MongoDedicatedClient>(new MongoDedicatedClient(shared_from_this(), client));
}

MongoDedicatedClient::MongoDedicatedClient(std::shared_ptr<MongoPool> pool, mongoc_client_t* client)
    : pool_(std::move(pool)), client_(client) {}

MongoDedicatedClient::~MongoDedicatedClient() { mongoc_client_pool_push(pool_->pool_, client_); }

namespace {

constexpr int32_t kDuplicateKeyCode = 11000;

// The per-document fates from a reply's writeErrors; false when the reply
// holds none (then the failure concerns the whole batch).
bool FatesFromWriteErrors(const bson_t& reply, InsertManyResult& result) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&it)) return false;
  bson_iter_t item;
  if (!bson_iter_recurse(&it, &item)) return false;
  bool any = false;
  while (bson_iter_next(&item)) {
    bson_iter_t field;
    if (!BSON_ITER_HOLDS_DOCUMENT(&item) || !bson_iter_recurse(&item, &field)) continue;
    int64_t index = -1;
    int32_t code = 0;
    std::string message;
    while (bson_iter_next(&field)) {
      const std::string key = bson_iter_key(&field);
      if (key == "index" && BSON_ITER_HOLDS_NUMBER(&field)) index = bson_iter_as_int64(&field);
      if (key == "code" && BSON_ITER_HOLDS_NUMBER(&field)) code = static_cast<int32_t>(bson_iter_as_int64(&field));
      if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&field)) message = bson_iter_utf8(&field, nullptr);
    }
    if (index < 0 || static_cast<size_t>(index) >= result.fates.size()) return false;
    any = true;
    if (code == kDuplicateKeyCode) {
      result.fates[index] = InsertFate::kAlreadyStored;
      continue;
    }
    result.fates[index] = InsertFate::kRefused;
    if (result.refusal.empty()) result.refusal = message.empty() ? "document refused" : WithoutSecrets(message);
  }
  return any;
}

}  // namespace

utils::Result<InsertManyResult> MongoDedicatedClient::InsertMany(
    const std::string& database, const std::string& collection,
    const std::vector<std::span<const uint8_t>>& documents) {
  InsertManyResult result;
  result.fates.assign(documents.size(), InsertFate::kStored);
  if (documents.empty()) return {std::move(result), utils::Ok()};

  struct StaticDoc {
    bson_t b;  // points into the caller's bytes
  };
  std::vector<StaticDoc> docs(documents.size());
  // Only pointers are stored, so bson_t's alignment attribute, which a
  // template argument drops, does not matter here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
  std::vector<const bson_t*> pointers(documents.size());
#pragma GCC diagnostic pop
  for (size_t i = 0; i < documents.size(); ++i) {
    if (!bson_init_static(&docs[i].b, documents[i].data(), documents[i].size())) {
      return {{}, utils::Error("malformed log document")};
    }
    pointers[i] = &docs[i].b;
  }

  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&opts, "ordered", false);
  bson_t reply = BSON_INITIALIZER;
  bson_error_t error{};
  mongoc_collection_t* coll = mongoc_client_get_collection(client_, database.c_str(), collection.c_str());
  const bool ok = mongoc_collection_insert_many(coll, pointers.data(), pointers.size(), &opts, &reply, &error);
  mongoc_collection_destroy(coll);
  bson_destroy(&opts);

  utils::Status err;
  // A server-side failure that names documents settles each of them; any
  // other failure (network, selection, a command error) leaves all unknown.
  const bool wholeBatch = error.domain == MONGOC_ERROR_STREAM || error.domain == MONGOC_ERROR_SERVER_SELECTION ||
                          error.domain == MONGOC_ERROR_WRITE_CONCERN;
  if (!ok && (wholeBatch || !FatesFromWriteErrors(reply, result))) {
    err = utils::Error(error.message[0] != '\0' ? WithoutSecrets(error.message) : "MongoDB insert failed");
  }
  bson_destroy(&reply);
  if (err) return {{}, err};
  return {std::move(result), utils::Ok()};
}

utils::Result<std::shared_ptr<MongoPool>> OpenMongo(const std::string& uri_text) {
  std::shared_ptr<void> driver = SharedDriver();
  {
    Secrets& secrets = DriverSecrets();
    std::lock_guard lock(secrets.mu);
    // The whole string is hidden before its password.
    auto keep = [](std::vector<std::string>& list, std::string secret) {
      if (secret.empty() || std::find(list.begin(), list.end(), secret) != list.end()) return;
      list.push_back(std::move(secret));
    };
    keep(secrets.uris, uri_text);
    keep(secrets.passwords, utils::UrlPassword(uri_text));
  }

  bson_error_t error{};
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (uri == nullptr) return {nullptr, SafeError(error.message, uri_text)};
  struct UriGuard {
    mongoc_uri_t* uri;
    ~UriGuard() { mongoc_uri_destroy(uri); }
  } guard{uri};

  const char* user = mongoc_uri_get_username(uri);
  if (user == nullptr || *user == '\0') {
    return {nullptr, utils::Error("MongoDB user name is empty")};
  }

  if (!mongoc_uri_has_option(uri, MONGOC_URI_COMPRESSORS) && !mongoc_uri_set_compressors(uri, kCompressors)) {
    return {nullptr, utils::Error("MongoDB compressors snappy, zlib and zstd are not available")};
  }
  SetDefaultInt32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kMongoDeadlineMs);
  SetDefaultInt32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kMongoDeadlineMs);
  SetDefaultInt32(uri, MONGOC_URI_SOCKETTIMEOUTMS, kMongoDeadlineMs);
  SetDefaultInt32(uri, MONGOC_URI_WAITQUEUETIMEOUTMS, kMongoDeadlineMs);

  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
  if (pool == nullptr) return {nullptr, SafeError(error.message, uri_text)};
  if (!mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2)) {
    mongoc_client_pool_destroy(pool);
    return {nullptr, utils::Error("MongoDB error API version 2 is not available")};
  }
  return {std::shared_ptr<MongoPool>(new MongoPool(std::move(driver), pool)), utils::Ok()};
}

std::string MongoURIFromEnv() {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  const char* host = std::getenv("MONGO_HOST");
  return "mongodb://" + env("MONGO_USER") + ":" + env("MONGO_PASS") + "@" +
         (host ? std::string(host) : std::string(kDefaultHost)) + ":27017";
}

void ConnectMongo() {
  const char* user = std::getenv("MONGO_USER");
  if (user == nullptr || *user == '\0') utils::StdLogAndExit("MongoDB user name (MONGO_USER) is empty");
  auto [pool, err] = OpenMongo(MongoURIFromEnv());
  if (err) utils::StdLogAndExit(err->Message());
  MongoClient = std::move(pool);
}

}  // namespace database
