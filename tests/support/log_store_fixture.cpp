#include "support/log_store_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <utility>

namespace testsupport {

StateLines::StateLines() : shared_(std::make_shared<Shared>()) {}

std::function<void(const std::string&)> StateLines::Sink() const {
  return [shared = shared_](const std::string& line) {
    std::lock_guard lock(shared->mu);
    shared->lines.push_back(line);
  };
}

std::vector<std::string> StateLines::Lines() const {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

std::vector<std::string> StateLines::StartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (std::string& line : Lines()) {
    if (line.starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

std::string FakeMongoUri(const FakeMongo& fake, const std::string& user, const std::string& password,
                         const std::string& query) {
  return "mongodb://" + user + ":" + password + "@" + fake.Host() + ":" + std::to_string(fake.Port()) + "/" +
         (query.empty() ? "" : "?" + query);
}

database::mdb::LogStoreOptions FastLogStoreOptions(const StateLines& lines) {
  database::mdb::LogStoreOptions options;
  options.writer.batchDelay = std::chrono::milliseconds(20);
  options.writer.retryInitial = std::chrono::milliseconds(50);
  options.writer.retryMax = std::chrono::milliseconds(200);
  options.writer.report = lines.Sink();
  return options;
}

LogStoreFixture::LogStoreFixture(std::function<void(database::mdb::LogStoreOptions&)> tune, const std::string& query) {
  setenv("MONGO_NAME", kDatabase, 1);
  auto [fake, err] = FakeMongo::StartOnFreeLoopback(kUser, kPassword);
  EXPECT_FALSE(err) << err->Message();
  if (err) return;
  fake_ = std::move(fake);
  auto [pool, open_err] = database::OpenMongo(FakeMongoUri(*fake_, kUser, kPassword, query));
  EXPECT_FALSE(open_err) << open_err->Message();
  pool_ = std::move(pool);
  database::mdb::LogStoreOptions options = FastLogStoreOptions(lines_);
  if (tune) tune(options);
  database::mdb::StartLogStore(pool_, std::move(options));
}

LogStoreFixture::~LogStoreFixture() {
  // The fake first: a writer that a stop left waiting on it when it was
  // silent ends then, and the stop below joins it.
  if (fake_) fake_->Stop();
  database::mdb::StopLogStore();
}

}  // namespace testsupport
