// ConnectMongo: the connection string from MONGO_*, the compressors it offers,
// and start-up ending with status 1 without showing the password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "database/database.h"
#include "database/mdb/log_store.h"
#include "database/mdb/logs.h"
#include "database/mongo.h"
#include "support/fake_mongo.h"

namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr char kPassword[] = "hunter2-secret";

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

TEST(MongoConnectTest, ConnectionStringFromEnvironment) {
  struct Case {
    std::optional<std::string> host;
    std::string uri;
  };
  const Case cases[] = {
      {std::nullopt, "mongodb://bot:pw@localhost:27017"},
      {"", "mongodb://bot:pw@:27017"},
      {"mongo.internal", "mongodb://bot:pw@mongo.internal:27017"},
  };
  setenv("MONGO_USER", "bot", 1);
  setenv("MONGO_PASS", "pw", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    SetOrUnset("MONGO_HOST", c.host);
    EXPECT_EQ(database::MongoURIFromEnv(), c.uri);
  }
}

TEST(MongoConnectTest, ConnectsToPort27017AndOffersTheCompressorsInOrder) {
  auto [fake, err] = testsupport::FakeMongo::StartOnFreeLoopback("bot", kPassword);
  ASSERT_FALSE(err) << err->Message();
  setenv("MONGO_USER", "bot", 1);
  setenv("MONGO_PASS", kPassword, 1);
  setenv("MONGO_HOST", fake->Host().c_str(), 1);
  setenv("MONGO_NAME", "botlogs", 1);

  database::ConnectMongo();
  ASSERT_TRUE(database::MongoClient);
  database::mdb::StartLogStore(database::MongoClient);
  tessera::DatabaseContext db{nullptr, database::MongoClient, nullptr};
  auto insert = database::mdb::WriteMessageLog(db, database::mdb::MessageLogEntry{1, 2, 3, "hi", 4});
  ASSERT_FALSE(insert) << insert->Message();

  ASSERT_TRUE(fake->WaitForDocuments(1, 5s));
  EXPECT_EQ(fake->Documents().at(0).db, "botlogs");
  EXPECT_EQ(fake->OfferedCompression(), (std::vector<std::string>{"snappy", "zlib", "zstd"}));
  database::mdb::StopLogStore();
  database::MongoClient.reset();
}

TEST(MongoConnectTest, MalformedStringErrorHoldsNeitherPasswordNorString) {
  const std::string uri = std::string("mongodb://bot:") + kPassword + "@:27017";
  auto [pool, err] = database::OpenMongo(uri);
  ASSERT_TRUE(err);
  EXPECT_FALSE(pool);
  EXPECT_FALSE(err->Message().empty());
  EXPECT_EQ(err->Message().find(kPassword), std::string::npos) << err->Message();
}

TEST(MongoConnectDeathTest, BadSettingsEndStartUpWithStatusOneWithoutThePassword) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<std::string> host;
    const char* message;  // in the standard log form on standard error
  };
  const Case cases[] = {
      {"empty user", "", "127.0.0.1", "MongoDB user name \\(MONGO_USER\\) is empty"},
      {"unset user", std::nullopt, "127.0.0.1", "MongoDB user name \\(MONGO_USER\\) is empty"},
      {"empty host", "bot", "", "Invalid host string in URI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetOrUnset("MONGO_USER", c.user);
    SetOrUnset("MONGO_HOST", c.host);
    setenv("MONGO_PASS", kPassword, 1);
    const std::string line = std::string("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ") + c.message;
    EXPECT_EXIT(database::ConnectMongo(), ::testing::ExitedWithCode(1),
                AllOf(ContainsRegex(line), Not(HasSubstr(kPassword))));
  }
}

}  // namespace
