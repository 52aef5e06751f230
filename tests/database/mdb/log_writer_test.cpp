// The log store's writer against the fake MongoDB: batches, an outage under
// load, a full buffer, a stop with a server that never answers, and an unset
// database name.
#include "database/mdb/log_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "database/mdb/log_store.h"
#include "database/mdb/logs.h"
#include "support/fake_mongo.h"
#include "support/log_store_fixture.h"

namespace {

using database::mdb::LogStoreOptions;
using database::mdb::MessageLogEntry;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testsupport::FakeMongo;
using testsupport::LogStoreFixture;
using testsupport::StoredDocument;
using namespace std::chrono_literals;

const tessera::DatabaseContext kNoContext{};

// A received message numbered by its sender (a pushing thread) and its place.
void PushMessage(int64_t sender, int64_t seq) {
  database::mdb::WriteMessageLog(kNoContext, MessageLogEntry{seq, sender, 1, "m", 1700000000});
}

std::vector<int64_t> MessageIds(const std::vector<StoredDocument>& docs) {
  std::vector<int64_t> ids;
  for (const auto& doc : docs) ids.push_back(doc.Int("messageId").value_or(-1));
  return ids;
}

// Polls (the writer works on its own thread) until `done` or `bound` passes.
template <class F>
bool Eventually(F done, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(LogWriterTest, DocumentsGoOutInFewBatchesInOrderPerCollection) {
  LogStoreFixture store;
  constexpr int kMessages = 2500;
  for (int i = 0; i < kMessages; ++i) {
    PushMessage(1, i);
    if (i % 500 == 0) {
      database::mdb::ConsoleLogEntry line;
      line.Message = std::to_string(i);
      database::mdb::WriteConsoleLog(kNoContext, line);
    }
  }
  ASSERT_TRUE(store.Fake().WaitForDocuments(kMessages + 5, 20s));
  EXPECT_TRUE(database::mdb::FlushLogStore(5s));

  std::vector<StoredDocument> messages, lines;
  for (auto& doc : store.Fake().Documents()) (doc.collection == "msg_logs" ? messages : lines).push_back(doc);
  std::vector<int64_t> expected(kMessages);
  for (int i = 0; i < kMessages; ++i) expected[i] = i;
  EXPECT_EQ(MessageIds(messages), expected);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].String("message"), "2000");
  // One insert per line would be 2505 commands; batches of up to 1000 are a handful.
  EXPECT_LE(store.Fake().InsertCommands(), 30u);
  EXPECT_EQ(database::mdb::LogStoreStats().buffered, 0u);
}

// The stall carries inserts out without answering them, so the writer must
// send some batches again without storing any document twice.
TEST(LogWriterTest, StalledServerUnderLoadThenBackWritesEverythingOnceInOrder) {
  LogStoreFixture store;
  const auto before = database::mdb::LogStoreStats();
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> pushed{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int64_t seq = 0; !stop; ++seq) {
        PushMessage(t, seq);
        ++pushed;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ASSERT_TRUE(store.Fake().WaitForDocuments(100, 10s));
  store.Fake().StallFor(2s);
  const bool back = Eventually([&] { return !store.Lines().StartingWith("log store back: ").empty(); });
  stop = true;
  for (auto& pusher : pushers) pusher.join();
  ASSERT_TRUE(back);
  ASSERT_TRUE(database::mdb::FlushLogStore(10s));

  const auto after = database::mdb::LogStoreStats();
  EXPECT_EQ(after.written - before.written, static_cast<uint64_t>(pushed.load()));
  EXPECT_EQ(after.dropped, before.dropped);
  EXPECT_GT(store.Fake().DuplicatesRefused(), 0u) << "no batch was sent again";

  // Per sender: 0, 1, 2, ... with nothing missing, repeated or out of place.
  std::map<int64_t, int64_t> next;
  const auto docs = store.Fake().Documents();
  EXPECT_EQ(docs.size(), static_cast<size_t>(pushed.load()));
  for (const auto& doc : docs) {
    const int64_t sender = *doc.Int("senderId");
    ASSERT_EQ(*doc.Int("messageId"), next[sender]) << "sender " << sender;
    ++next[sender];
  }

  // Each outage is told once when it begins (the repeat is a minute away) and
  // once when it ends. The stall is one; a loaded machine can add another,
  // as an insert outlives the short socket timeout, but never a second
  // "unreachable" within one outage.
  std::vector<std::string> told;
  for (const auto& line : store.Lines().Lines()) {
    if (line.starts_with("log store unreachable: ") || line.starts_with("log store back: ")) told.push_back(line);
  }
  ASSERT_FALSE(told.empty());
  ASSERT_EQ(told.size() % 2, 0u) << told.back();
  for (size_t i = 0; i < told.size(); i += 2) {
    EXPECT_THAT(told[i], MatchesRegex("log store unreachable: .+, [0-9]+ documents waiting"));
    EXPECT_THAT(told[i + 1], MatchesRegex("log store back: [1-9][0-9]* written, 0 dropped"));
  }
}

TEST(LogWriterTest, FullBufferDropsTheOldestAndSaysHowMany) {
  LogStoreFixture store([](LogStoreOptions& options) {
    options.bufferDocuments = 100;
    options.writer.batchDocuments = 10;
    options.writer.batchDelay = 1h;  // a batch leaves when it is full
  });
  const auto before = database::mdb::LogStoreStats();
  for (int i = 1000; i < 1010; ++i) PushMessage(1, i);  // the connection is up before the stall
  ASSERT_TRUE(store.Fake().WaitForDocuments(10, 10s));

  store.Fake().StallFor(1h);
  for (int i = 0; i < 10; ++i) PushMessage(1, i);
  ASSERT_TRUE(Eventually([&] { return store.Fake().InsertCommands() >= 2; }));
  // 0..9 are in the writer's hands; of the next 290 the buffer keeps the last 100.
  for (int i = 10; i < 300; ++i) PushMessage(1, i);
  store.Fake().StallFor(0ms);

  ASSERT_TRUE(Eventually([&] { return !store.Lines().StartingWith("log store back: ").empty(); }));
  EXPECT_THAT(store.Lines().StartingWith("log store back: "), ElementsAre("log store back: 110 written, 190 dropped"));
  const auto after = database::mdb::LogStoreStats();
  EXPECT_EQ(after.dropped - before.dropped, 190u);
  EXPECT_EQ(after.written - before.written, 120u);

  std::vector<int64_t> expected;
  for (int i = 1000; i < 1010; ++i) expected.push_back(i);
  for (int i = 0; i < 10; ++i) expected.push_back(i);
  for (int i = 200; i < 300; ++i) expected.push_back(i);
  EXPECT_EQ(MessageIds(store.Fake().Documents()), expected);
}

// The production time-outs (10 s for every socket read): the stop must not
// wait for the driver.
TEST(LogWriterTest, StopWithASilentServerEndsWithinTheFlushBound) {
  LogStoreFixture store({}, "");
  PushMessage(1, 0);
  ASSERT_TRUE(store.Fake().WaitForDocuments(1, 10s));
  store.Fake().SetSilent(true);
  for (int i = 1; i <= 5; ++i) PushMessage(1, i);

  const auto start = std::chrono::steady_clock::now();
  const uint64_t notWritten = database::mdb::StopLogStore(database::mdb::kLogStopFlush);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(notWritten, 5u);
  EXPECT_LT(elapsed, database::mdb::kLogStopFlush + 2s);  // 10 s and more if it waited on the driver
  EXPECT_THAT(store.Lines().StartingWith("log store stopped: "),
              ElementsAre("log store stopped: 5 documents not written"));
}

// A lasting outage is said again once the report interval has passed (here
// at once, so every failed attempt says it).
TEST(LogWriterTest, RejectedLoginIsAnOutageReportedAgainWithoutThePassword) {
  const std::string wrong = "wrong-secret-77";
  LogStoreFixture store;
  testsupport::StateLines lines;
  auto [pool, err] = database::OpenMongo(testsupport::FakeMongoUri(store.Fake(), LogStoreFixture::kUser, wrong));
  ASSERT_FALSE(err) << err->Message();
  LogStoreOptions options = testsupport::FastLogStoreOptions(lines);
  options.writer.reportInterval = 1ms;
  database::mdb::StartLogStore(pool, options);
  PushMessage(1, 0);
  ASSERT_TRUE(Eventually([&] { return lines.StartingWith("log store unreachable: ").size() >= 2; }));
  database::mdb::StopLogStore(0ms);
  for (const std::string& line : lines.Lines()) EXPECT_EQ(line.find(wrong), std::string::npos) << line;
  EXPECT_TRUE(store.Fake().Documents().empty());
}

TEST(LogWriterTest, UnsetOrEmptyDatabaseNameIsSaidOnceAndDocumentsAreDroppedAndCounted) {
  LogStoreFixture store;
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    if (value) {
      setenv("MONGO_NAME", value, 1);
    } else {
      unsetenv("MONGO_NAME");
    }
    testsupport::StateLines lines;
    database::mdb::StartLogStore(store.Pool(), testsupport::FastLogStoreOptions(lines));
    const auto before = database::mdb::LogStoreStats();
    for (int i = 0; i < 3; ++i) PushMessage(1, i);
    database::mdb::WriteConsoleLog(kNoContext, {});
    const auto after = database::mdb::LogStoreStats();
    EXPECT_EQ(after.dropped - before.dropped, 4u);
    EXPECT_EQ(after.buffered, before.buffered);
    EXPECT_THAT(lines.Lines(), ElementsAre("MONGO_NAME is not set: log documents are dropped"));
  }
  EXPECT_EQ(store.Fake().InsertCommands(), 0u);
}

}  // namespace
