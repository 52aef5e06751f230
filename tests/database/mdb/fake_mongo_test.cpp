// Drives the fake MongoDB with the real driver: handshake, SCRAM-SHA-256,
// inserts through both document forms, and a server that never answers.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_mongo.h"

namespace {

using testsupport::BsonType;
using testsupport::FakeMongo;
using namespace std::chrono_literals;

constexpr char kUser[] = "bot";
constexpr char kPassword[] = "s3cret-Pass";

void InitDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

// A client pool over the fake, with short time-outs so failures come fast.
class Pool {
 public:
  Pool(const FakeMongo& fake, const std::string& password) {
    InitDriverOnce();
    std::string uri_text = "mongodb://" + std::string(kUser) + ":" + password + "@" + fake.Host() + ":" +
                           std::to_string(fake.Port()) +
                           "/?compressors=snappy,zlib,zstd&serverSelectionTimeoutMS=2000"
                           "&connectTimeoutMS=500&socketTimeoutMS=500";
    bson_error_t error;
    uri_ = mongoc_uri_new_with_error(uri_text.c_str(), &error);
    EXPECT_NE(uri_, nullptr) << error.message;
    pool_ = mongoc_client_pool_new(uri_);
    mongoc_client_pool_set_error_api(pool_, MONGOC_ERROR_API_VERSION_2);
    client_ = mongoc_client_pool_pop(pool_);
  }
  ~Pool() {
    mongoc_client_pool_push(pool_, client_);
    mongoc_client_pool_destroy(pool_);
    mongoc_uri_destroy(uri_);
  }

  // Inserts one document through the collection API (a kind-1 sequence).
  bool InsertOne(const char* db, const char* collection, const bson_t* doc, bson_error_t* error) {
    mongoc_collection_t* coll = mongoc_client_get_collection(client_, db, collection);
    bool ok = mongoc_collection_insert_one(coll, doc, nullptr, nullptr, error);
    mongoc_collection_destroy(coll);
    return ok;
  }

  bool Command(const char* db, const bson_t* command, bson_t* reply, bson_error_t* error) {
    return mongoc_client_command_simple(client_, db, command, nullptr, reply, error);
  }

 private:
  mongoc_uri_t* uri_ = nullptr;
  mongoc_client_pool_t* pool_ = nullptr;
  mongoc_client_t* client_ = nullptr;
};

std::unique_ptr<FakeMongo> StartFake() {
  auto [fake, err] = FakeMongo::StartOnFreeLoopback(kUser, kPassword);
  EXPECT_FALSE(err) << err->Message();
  return std::move(fake);
}

TEST(FakeMongoTest, RecordsInsertedDocumentsWithTypesAndOrder) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Pool pool(*fake, kPassword);

  bson_t* doc = BCON_NEW("count", BCON_INT32(7), "big", BCON_INT64(-5000000000LL), "text", BCON_UTF8("ab\ncd"), "time",
                         BCON_DATE_TIME(1700000000123LL));
  bson_error_t error;
  EXPECT_TRUE(pool.InsertOne("botlogs", "logs", doc, &error)) << error.message;
  bson_destroy(doc);

  // The same through a raw command whose documents travel in the body.
  bson_t* command = BCON_NEW("insert", BCON_UTF8("msg_logs"), "documents", "[", "{", "chatId",
                             BCON_INT64(-1001234567890LL), "}", "{", "chatId", BCON_INT32(42), "}", "]");
  bson_t reply;
  EXPECT_TRUE(pool.Command("botlogs", command, &reply, &error)) << error.message;
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, &reply, "n"));
  EXPECT_EQ(bson_iter_as_int64(&it), 2);
  bson_destroy(&reply);
  bson_destroy(command);

  ASSERT_TRUE(fake->WaitForDocuments(3, 5s));
  auto docs = fake->Documents();
  ASSERT_EQ(docs.size(), 3u);
  const auto& log = docs[0];
  EXPECT_EQ(log.db, "botlogs");
  EXPECT_EQ(log.collection, "logs");
  std::vector<std::pair<std::string, BsonType>> expected = {{"_id", BsonType::kObjectId},
                                                            {"count", BsonType::kInt32},
                                                            {"big", BsonType::kInt64},
                                                            {"text", BsonType::kString},
                                                            {"time", BsonType::kDateTime}};
  EXPECT_EQ(log.fields, expected);
  EXPECT_EQ(log.Int("count"), 7);
  EXPECT_EQ(log.Int("big"), -5000000000LL);
  EXPECT_EQ(log.String("text"), "ab\ncd");
  EXPECT_EQ(log.DateTimeMs("time"), 1700000000123LL);
  EXPECT_EQ(log.String("count"), std::nullopt);
  EXPECT_NE(log.canonical_json.find("\"$numberLong\" : \"-5000000000\""), std::string::npos) << log.canonical_json;

  EXPECT_EQ(docs[1].collection, "msg_logs");
  EXPECT_EQ(docs[1].Type("chatId"), BsonType::kInt64);
  EXPECT_EQ(docs[2].Type("chatId"), BsonType::kInt32);
  EXPECT_EQ(docs[2].Int("chatId"), 42);

  EXPECT_EQ(fake->OfferedCompression(), (std::vector<std::string>{"snappy", "zlib", "zstd"}));
  EXPECT_EQ(fake->FailedAuthentications(), 0);
}

TEST(FakeMongoTest, WrongPasswordFailsAuthentication) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Pool pool(*fake, "not-the-password");

  bson_t* doc = BCON_NEW("count", BCON_INT32(1));
  bson_error_t error;
  EXPECT_FALSE(pool.InsertOne("botlogs", "logs", doc, &error));
  bson_destroy(doc);
  EXPECT_EQ(error.code, MONGOC_ERROR_CLIENT_AUTHENTICATE) << error.message;
  EXPECT_GE(fake->FailedAuthentications(), 1);
  EXPECT_TRUE(fake->Documents().empty());
}

TEST(FakeMongoTest, SilentServerMakesInsertFailWithinTimeout) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  Pool pool(*fake, kPassword);
  bson_t* doc = BCON_NEW("count", BCON_INT32(1));
  bson_error_t error;
  ASSERT_TRUE(pool.InsertOne("botlogs", "logs", doc, &error)) << error.message;

  fake->SetSilent(true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.InsertOne("botlogs", "logs", doc, &error));
  auto elapsed = std::chrono::steady_clock::now() - start;
  bson_destroy(doc);
  EXPECT_LT(elapsed, 3s) << error.message;
  EXPECT_EQ(fake->Documents().size(), 1u);
  // Stopping with the driver's connections still open must not hang.
  fake->Stop();
}

TEST(FakeMongoTest, SecondServerOnTakenAddressFailsToStart) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  FakeMongo second(fake->Host(), fake->Port(), kUser, kPassword);
  auto err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err->Message().find(fake->Host()), std::string::npos) << err->Message();
}

}  // namespace
