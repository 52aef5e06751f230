// The two log documents as the real driver writes them to the fake MongoDB:
// field order, BSON types, the database name and the deadline of an insert.
#include "database/mdb/logs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/mongo.h"
#include "support/fake_mongo.h"

namespace {

using database::mdb::ConsoleLogEntry;
using database::mdb::MessageLogEntry;
using database::mdb::WriteConsoleLog;
using database::mdb::WriteMessageLog;
using testsupport::BsonType;
using testsupport::FakeMongo;
using namespace std::chrono_literals;

constexpr char kUser[] = "bot";
constexpr char kPassword[] = "pa55-word";
constexpr char kDatabase[] = "botlogs";
// Nothing listens here: a connection is refused at once.
constexpr char kClosedPortUri[] = "mongodb://bot:pa55-word@127.0.0.1:1";

tessera::DatabaseContext ContextWith(std::shared_ptr<database::MongoPool> pool) {
  return tessera::DatabaseContext{nullptr, std::move(pool), nullptr};
}

std::shared_ptr<database::MongoPool> Open(const std::string& uri) {
  auto [pool, err] = database::OpenMongo(uri);
  EXPECT_FALSE(err) << err->Message();
  return pool;
}

class LogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MONGO_NAME", kDatabase, 1);
    auto [fake, err] = FakeMongo::StartOnFreeLoopback(kUser, kPassword);
    ASSERT_FALSE(err) << err->Message();
    fake_ = std::move(fake);
    db_ = ContextWith(Open(UriFor(kPassword)));
  }

  std::string UriFor(const std::string& password) const {
    return "mongodb://" + std::string(kUser) + ":" + password + "@" + fake_->Host() + ":" +
           std::to_string(fake_->Port());
  }

  std::unique_ptr<FakeMongo> fake_;
  tessera::DatabaseContext db_;
};

TEST_F(LogStoreTest, ConsoleLogHasIdFirstThenFieldsInOrderWithTheirTypes) {
  ConsoleLogEntry entry;
  entry.Level = "warn";
  entry.Prefix = "LOG";
  entry.Traceback = "work.cpp:work:42";
  entry.Message = "ab\ncd";
  entry.Time = std::chrono::sys_time<std::chrono::milliseconds>(1700000000123ms);
  entry.TimeStamp = 1700000000;
  ASSERT_FALSE(WriteConsoleLog(db_, entry));

  ASSERT_TRUE(fake_->WaitForDocuments(1, 5s));
  const auto doc = fake_->Documents().at(0);
  EXPECT_EQ(doc.db, kDatabase);
  EXPECT_EQ(doc.collection, "logs");
  const std::vector<std::pair<std::string, BsonType>> expected = {
      {"_id", BsonType::kObjectId},      {"level", BsonType::kString},
      {"prefix", BsonType::kString},     {"traceback", BsonType::kString},
      {"message", BsonType::kString},    {"time", BsonType::kDateTime},
      {"time_stamp", BsonType::kInt64}};
  EXPECT_EQ(doc.fields, expected);
  EXPECT_EQ(doc.String("level"), "warn");
  EXPECT_EQ(doc.String("prefix"), "LOG");
  EXPECT_EQ(doc.String("traceback"), "work.cpp:work:42");
  EXPECT_EQ(doc.String("message"), "ab\ncd");
  EXPECT_EQ(doc.DateTimeMs("time"), 1700000000123);
  EXPECT_EQ(doc.Int("time_stamp"), 1700000000);
}

TEST_F(LogStoreTest, MessageLogIntFieldsAreInt32WhenTheyFitElseInt64) {
  struct Case {
    const char* name;
    int64_t chat_id;
    BsonType type;
  };
  const Case cases[] = {
      {"private chat", 123456789, BsonType::kInt32},
      {"supergroup", -1001234567890, BsonType::kInt64},
      {"int32 min", -2147483648LL, BsonType::kInt32},
      {"below int32 min", -2147483649LL, BsonType::kInt64},
      {"int32 max", 2147483647, BsonType::kInt32},
      {"above int32 max", 2147483648LL, BsonType::kInt64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(WriteMessageLog(db_, MessageLogEntry{7, c.chat_id, c.chat_id, c.name, 1700000001}));
  }

  ASSERT_TRUE(fake_->WaitForDocuments(std::size(cases), 5s));
  const auto docs = fake_->Documents();
  ASSERT_EQ(docs.size(), std::size(cases));
  for (size_t i = 0; i < docs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docs[i].collection, "msg_logs");
    EXPECT_EQ(docs[i].Keys(), (std::vector<std::string>{"_id", "messageId", "senderId", "chatId",
                                                        "text", "timestamp"}));
    EXPECT_EQ(docs[i].Type("_id"), BsonType::kObjectId);
    EXPECT_EQ(docs[i].Type("messageId"), BsonType::kInt32);
    EXPECT_EQ(docs[i].Type("senderId"), c.type);
    EXPECT_EQ(docs[i].Type("chatId"), c.type);
    EXPECT_EQ(docs[i].Type("text"), BsonType::kString);
    EXPECT_EQ(docs[i].Type("timestamp"), BsonType::kInt64);
    EXPECT_EQ(docs[i].Int("chatId"), c.chat_id);
    EXPECT_EQ(docs[i].String("text"), c.name);
    EXPECT_EQ(docs[i].Int("timestamp"), 1700000001);
  }
}

TEST_F(LogStoreTest, RejectedLoginReturnsTheDriversMessageWithoutThePassword) {
  const std::string wrong = "wrong-secret-77";
  auto db = ContextWith(Open(UriFor(wrong)));
  auto err = WriteConsoleLog(db, ConsoleLogEntry{});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->Message().empty());
  EXPECT_EQ(err->Message().find(wrong), std::string::npos) << err->Message();
  EXPECT_TRUE(fake_->Documents().empty());
}

// A silent server is reached through an authenticated, pooled connection;
// the socket time-out ends the insert.
TEST_F(LogStoreTest, SilentServerFailsTheInsertWithinTheDeadline) {
  ASSERT_FALSE(WriteMessageLog(db_, MessageLogEntry{1, 2, 3, "first", 4}));
  fake_->SetSilent(true);

  const auto start = std::chrono::steady_clock::now();
  auto err = WriteMessageLog(db_, MessageLogEntry{1, 2, 3, "second", 4});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_LT(elapsed, 13s) << err->Message();
  EXPECT_EQ(fake_->Documents().size(), 1u);
  fake_->Stop();  // so that closing the pool does not wait on the silent server as well
}

TEST(LogStoreDeadlineTest, UnreachableServerFailsTheInsertAfterTheDeadline) {
  setenv("MONGO_NAME", kDatabase, 1);
  auto db = ContextWith(Open(kClosedPortUri));

  const auto start = std::chrono::steady_clock::now();
  auto err = WriteConsoleLog(db, ConsoleLogEntry{});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  // The server-selection time-out is the deadline: not sooner, not much later.
  EXPECT_GE(elapsed, 9s) << err->Message();
  EXPECT_LT(elapsed, 13s) << err->Message();
  EXPECT_EQ(err->Message().find("pa55-word"), std::string::npos) << err->Message();
}

TEST(LogStoreDeadlineTest, MissingDatabaseNameFailsAtOnceWithoutTheNetwork) {
  auto db = ContextWith(Open(kClosedPortUri));
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    if (value) {
      setenv("MONGO_NAME", value, 1);
    } else {
      unsetenv("MONGO_NAME");
    }
    const auto start = std::chrono::steady_clock::now();
    auto console = WriteConsoleLog(db, ConsoleLogEntry{});
    auto message = WriteMessageLog(db, MessageLogEntry{});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_TRUE(console);
    ASSERT_TRUE(message);
    EXPECT_EQ(console->Message(), "MONGO_NAME is not set");
    EXPECT_EQ(message->Message(), "MONGO_NAME is not set");
  }
}

}  // namespace
