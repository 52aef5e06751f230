// The two log documents as the log store's writer stores them in the fake
// MongoDB: field order, BSON types and the database name.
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
#include "support/log_store_fixture.h"

namespace {

using database::mdb::ConsoleLogEntry;
using database::mdb::MessageLogEntry;
using database::mdb::WriteConsoleLog;
using database::mdb::WriteMessageLog;
using testsupport::BsonType;
using testsupport::FakeMongo;
using namespace std::chrono_literals;

constexpr char kDatabase[] = "botlogs";

class LogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.Pool()); }

  testsupport::LogStoreFixture store_;
  tessera::DatabaseContext db_{nullptr, store_.Pool(), nullptr};
  FakeMongo& fake_ = store_.Fake();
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

  ASSERT_TRUE(fake_.WaitForDocuments(1, 5s));
  const auto doc = fake_.Documents().at(0);
  EXPECT_EQ(doc.db, kDatabase);
  EXPECT_EQ(doc.collection, "logs");
  const std::vector<std::pair<std::string, BsonType>> expected = {
      {"_id", BsonType::kObjectId},     {"level", BsonType::kString},   {"prefix", BsonType::kString},
      {"traceback", BsonType::kString}, {"message", BsonType::kString}, {"time", BsonType::kDateTime},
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
      {"private chat", 123456789, BsonType::kInt32},  {"supergroup", -1001234567890, BsonType::kInt64},
      {"int32 min", -2147483648LL, BsonType::kInt32}, {"below int32 min", -2147483649LL, BsonType::kInt64},
      {"int32 max", 2147483647, BsonType::kInt32},    {"above int32 max", 2147483648LL, BsonType::kInt64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(WriteMessageLog(db_, MessageLogEntry{7, c.chat_id, c.chat_id, c.name, 1700000001}));
  }

  ASSERT_TRUE(fake_.WaitForDocuments(std::size(cases), 5s));
  const auto docs = fake_.Documents();
  ASSERT_EQ(docs.size(), std::size(cases));
  for (size_t i = 0; i < docs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docs[i].collection, "msg_logs");
    EXPECT_EQ(docs[i].Keys(),
              (std::vector<std::string>{"_id", "messageId", "senderId", "chatId", "text", "timestamp"}));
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

}  // namespace
