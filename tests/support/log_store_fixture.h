// The process's log store pointed at a fake MongoDB, for tests: the fake, a
// pool with short time-outs, and the store's state lines collected.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/mdb/log_store.h"
#include "database/mongo.h"
#include "support/fake_mongo.h"

namespace testsupport {

// The store's state lines ("log store unreachable: ...") as they were reported.
class StateLines {
 public:
  StateLines();
  // Hands lines to this collector; safe to call after the collector is gone.
  std::function<void(const std::string&)> Sink() const;
  std::vector<std::string> Lines() const;
  std::vector<std::string> StartingWith(const std::string& prefix) const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  std::shared_ptr<Shared> shared_;
};

// Quick failures instead of the production 10 s, so outages come and go fast.
inline constexpr char kShortMongoTimeouts[] =
    "serverSelectionTimeoutMS=400&connectTimeoutMS=400&socketTimeoutMS=400&heartbeatFrequencyMS=500";

// "mongodb://user:password@host:port/?query".
std::string FakeMongoUri(const FakeMongo& fake, const std::string& user, const std::string& password,
                         const std::string& query = kShortMongoTimeouts);

// Writer options for tests: a short batch delay and a quick, capped backoff;
// state lines go to `lines`.
database::mdb::LogStoreOptions FastLogStoreOptions(const StateLines& lines);

// Starts a fake MongoDB, sets MONGO_NAME to "botlogs" and starts the process's
// log store on a pool over the fake; stops the store when destroyed.
class LogStoreFixture {
 public:
  static constexpr char kUser[] = "bot";
  static constexpr char kPassword[] = "log-store-pw";
  static constexpr char kDatabase[] = "botlogs";

  // `tune` may change the options before the store starts.
  explicit LogStoreFixture(std::function<void(database::mdb::LogStoreOptions&)> tune = {},
                           const std::string& query = kShortMongoTimeouts);
  ~LogStoreFixture();

  FakeMongo& Fake() { return *fake_; }
  const std::shared_ptr<database::MongoPool>& Pool() const { return pool_; }
  const StateLines& Lines() const { return lines_; }

 private:
  std::unique_ptr<FakeMongo> fake_;
  std::shared_ptr<database::MongoPool> pool_;
  StateLines lines_;
};

}  // namespace testsupport
