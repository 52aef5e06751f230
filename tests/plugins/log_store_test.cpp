// The database log writer and the message-log middleware against the fake
// MongoDB: what a logger's message and a received message become in storage.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/mdb/log_store.h"
#include "database/mdb/logs.h"
#include "database/mongo.h"
#include "plugins/database_logger.h"
#include "plugins/log_middleware.h"
#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "support/fake_mongo.h"
#include "support/log_store_fixture.h"
#include "tessera/dispatch/plugin.h"
#include "tessera/ops/logger.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"
#include "utils/clock.h"
#include "utils/secrets.h"

namespace {

using testsupport::BsonType;
using testsupport::FakeMongo;
using namespace std::chrono_literals;

// The death test starts a fake of its own with these, so both it and the fixture's fake accept the
// same login.
constexpr const char* kUser = testsupport::LogStoreFixture::kUser;
constexpr const char* kPassword = testsupport::LogStoreFixture::kPassword;

// Reads what a logger wrote to its console.
class ConsolePipe {
 public:
  ConsolePipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~ConsolePipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int WriteFd() const { return fds_[1]; }
  // Works once per pipe, and only after the logger has written its last line, since it gives up
  // the write end that the logger holds by number.
  std::string Drain() {
    std::string out;
    // The write end is closed before reading: read reports the end of the data only when no write
    // end is open, so the loop below would otherwise block for good.
    char buf[4096];
    ::close(fds_[1]);
    // Keeps the destructor from closing the same number twice, by which time it could belong to
    // another open file.
    fds_[1] = -1;
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Gives each test its own fake, pool and context. A test builds a logger with LoggerTo, logs, and
// waits for the fake to hold the documents before it looks at them, because storing goes on after
// the log call returns.
class LogWriterTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
  // pool.
  void SetUp() override { ASSERT_TRUE(store_.Pool()); }
  // The clock is shared by the whole process, so a fixed time left by one test would reach the
  // next.
  void TearDown() override { utils::SetClockForTesting({}); }

  std::unique_ptr<tessera::Logger> LoggerTo(int console_fd) {
    auto logger = tessera::CreateLogger();
    // The level is DEBUG so that Debug lines reach the writer too, and colour is off so that the
    // console text can be compared as plain characters.
    logger->Level(tessera::DEBUG)
        .PrintTraceback(true)
        .AddWriters({plugins::DatabaseLogger(db_)})
        .ConsoleFdForTesting(console_fd)
        .ColourForTesting(false);
    return logger;
  }

  // Must stay the first member: members are initialised in the order they are declared, and the
  // two below read store_.
  testsupport::LogStoreFixture store_;
  FakeMongo* fake_ = &store_.Fake();
  tessera::DatabaseContext db_{nullptr, store_.Pool(), nullptr};
};

// A line that repeats the token is stored without it, and so is an entry
// handed to the store directly.
TEST_F(LogWriterTest, StoredDocumentsHoldNoRegisteredSecret) {
  const std::string token = "123456:Zq-TOKEN_secret";
  utils::RegisterSecret(token);
  ConsolePipe console;
  auto logger = LoggerTo(console.WriteFd());
  // The token sits inside an error value, not in the text, so this shows that masking covers
  // values of other types as well.
  logger->Error("sendMessage to chat 5:", utils::Error("[400] Bad Request: /bot" + token + "/sendMessage"));
  database::mdb::ConsoleLogEntry entry;
  entry.Message = "GET /bot" + token + "/getMe";
  ASSERT_FALSE(database::mdb::WriteConsoleLog(db_, entry));
  // The secrets are forgotten before the documents are read, so the test relies on the token
  // having been masked by the time the two calls above returned.
  utils::ClearSecretsForTesting();

  ASSERT_TRUE(fake_->WaitForDocuments(2, 5s));
  const auto docs = fake_->Documents();
  ASSERT_EQ(docs.size(), 2u);
  // Only the token turns into ***; the "/bot" before it and the method after it stay, and the two
  // logged values are joined by a line break.
  EXPECT_EQ(docs[0].String("message"), "sendMessage to chat 5:\n[400] Bad Request: /bot***/sendMessage");
  EXPECT_EQ(docs[1].String("message"), "GET /bot***/getMe");
}

TEST_F(LogWriterTest, ValuesAreStoredJoinedByLineBreaksWhileTheConsoleJoinsThemBySpaces) {
  ConsolePipe console;
  auto logger = LoggerTo(console.WriteFd());
  logger->Info("ab", "cd");
  logger->Warn("ab", 5, utils::Error("cd"));
  // A call without values still counts as a line: it stores an empty message and prints just the
  // prefix part and a line break.
  logger->Debug();

  struct Stored {
    const char* level;
    const char* message;
    // Only the end of a console line is compared, because what stands before "] " is not fixed by
    // this test.
    const char* console_end;
  };
  const Stored expected[] = {
      {"info", "ab\ncd", "] ab cd\n"},
      {"warn", "ab\n5\ncd", "] ab 5 cd\n"},
      {"debug", "", "] \n"},
  };
  ASSERT_TRUE(fake_->WaitForDocuments(std::size(expected), 5s));
  const auto docs = fake_->Documents();
  ASSERT_EQ(docs.size(), std::size(expected));
  const std::string lines = console.Drain();
  // The console text is cut up line by line, in step with the documents, so both must come in the
  // order of the three calls.
  size_t line_start = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE(expected[i].level);
    EXPECT_EQ(docs[i].collection, "logs");
    EXPECT_EQ(docs[i].String("level"), expected[i].level);
    EXPECT_EQ(docs[i].String("prefix"), "LOG");
    EXPECT_EQ(docs[i].String("message"), expected[i].message);
    // rfind with position 0 tests for a prefix. A missing field becomes "", which does not match,
    // so it fails the check instead of throwing.
    EXPECT_EQ(docs[i].String("traceback").value_or("").rfind("log_store_test.cpp:", 0), 0u) << docs[i].json;

    // The + 1 keeps the line break in the piece, since console_end includes it.
    const size_t line_end = lines.find('\n', line_start) + 1;
    const std::string line = lines.substr(line_start, line_end - line_start);
    line_start = line_end;
    EXPECT_TRUE(line.ends_with(expected[i].console_end)) << line;
  }
}

TEST_F(LogWriterTest, TimeKeepsMillisecondsAndTheStampIsWholeSeconds) {
  // 1700000000123456 µs is cut to 1700000000123 ms for "time" and to 1700000000 s for
  // "time_stamp"; the last 456 µs are in neither field.
  const utils::TimePoint now{1700000000123456us};
  utils::SetClockForTesting([now] { return now; });
  ConsolePipe console;
  LoggerTo(console.WriteFd())->Info("tick");

  ASSERT_TRUE(fake_->WaitForDocuments(1, 5s));
  const auto doc = fake_->Documents().at(0);
  EXPECT_EQ(doc.Type("time"), BsonType::kDateTime);
  EXPECT_EQ(doc.DateTimeMs("time"), 1700000000123);
  EXPECT_EQ(doc.Type("time_stamp"), BsonType::kInt64);
  EXPECT_EQ(doc.Int("time_stamp"), 1700000000);
}

// Writers run in whichever task logs; one pool serves them all.
TEST_F(LogWriterTest, ConcurrentWritersStoreEveryMessage) {
  // Eight threads with 25 messages each make 200 documents.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  tessera::LoggerWriter writer = plugins::DatabaseLogger(db_);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The writer is shared by reference, which is the point of the test, while t is copied because
    // the loop goes on changing it.
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kPerThread; ++i) {
        writer(tessera::INFO, "LOG", "x.cpp:f:1", {tessera::LogValue(t), tessera::LogValue(i)});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(fake_->WaitForDocuments(kThreads * kPerThread, 10s));
  // The exact count also catches a message stored twice.
  EXPECT_EQ(fake_->Documents().size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(LogWriterTest, MiddlewareStoresReceivedMessagesOnly) {
  const tessera::Middleware middleware = plugins::InitLogMiddleware();
  EXPECT_EQ(middleware.Name, "LogMiddleware");
  EXPECT_EQ(middleware.Order, 0);
  EXPECT_TRUE(middleware.Async);
  ASSERT_TRUE(middleware.Executor);

  // One microsecond short of the next second: the expected 1700000005 shows that the time stamp is
  // cut, not rounded up to 1700000006.
  utils::SetClockForTesting([] { return utils::TimePoint{1700000005999999us}; });

  // Wraps a bare update in a context with nothing else behind it, so the middleware is called
  // directly, without a bot.
  auto contextOf = [](tessera::Update u) {
    return tessera::ContextOf(std::make_shared<const tessera::Update>(std::move(u)), nullptr, nullptr);
  };
  tessera::Update callback;  // a callback query: no message
  callback.CallbackQuery.emplace();
  callback.CallbackQuery->ID = "q1";
  callback.CallbackQuery->Data = "data";
  plugins::logMiddleware(contextOf(std::move(callback)), db_);

  tessera::Update photo;
  photo.Message.emplace();
  photo.Message->MessageID = 10;
  photo.Message->Chat.emplace().ID = 42;
  // The photo has a caption but no text, and the record's "text" is expected to stay empty: the
  // caption is not used in its place.
  photo.Message->Photo.emplace_back().FileID = "file-1";
  photo.Message->Caption = "look at this";
  tessera::MsgContext photoCtx = contextOf(std::move(photo));
  // The sender is set by hand because the update names none.
  photoCtx.FromID = 42;
  plugins::logMiddleware(photoCtx, db_);

  tessera::Update text;
  text.Message.emplace();
  text.Message->MessageID = 11;
  // This id and the sender id 5000000000 below lie outside the 32-bit range, whose largest value
  // is 2147483647, so both must be stored as 64-bit integers.
  text.Message->Chat.emplace().ID = -1001234567890;
  text.Message->Text = "!работать";
  tessera::MsgContext textCtx = contextOf(std::move(text));
  textCtx.FromID = 5000000000;
  plugins::logMiddleware(textCtx, db_);

  ASSERT_TRUE(fake_->WaitForDocuments(2, 5s));
  const auto docs = fake_->Documents();
  // Three calls but two documents: the callback query left nothing.
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].collection, "msg_logs");
  EXPECT_EQ(docs[0].Int("messageId"), 10);
  EXPECT_EQ(docs[0].String("text"), "");
  // A chat id as small as 42 is stored in 32 bits, so the stored type follows the value and not
  // the field.
  EXPECT_EQ(docs[0].Type("chatId"), BsonType::kInt32);
  EXPECT_EQ(docs[0].Int("timestamp"), 1700000005);

  EXPECT_EQ(docs[1].String("text"), "!работать");
  EXPECT_EQ(docs[1].Type("chatId"), BsonType::kInt64);
  EXPECT_EQ(docs[1].Int("chatId"), -1001234567890);
  EXPECT_EQ(docs[1].Type("senderId"), BsonType::kInt64);
  EXPECT_EQ(docs[1].Int("senderId"), 5000000000);
}

// The fake runs in this process; the child, started afresh (driver threads do
// not survive a fork), opens its own pool, logs Fatal and ends.
TEST(LogWriterDeathTest, FatalLineIsStoredBeforeTheProcessEnds) {
  // In this style the child runs the test binary again and goes through this test from its first
  // line up to EXPECT_EXIT, so the code in between runs in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child inherits the environment, and this variable is how it learns the address of the
  // parent's fake.
  constexpr char kUriVariable[] = "LOG_STORE_TEST_FAKE_URI";
  setenv("MONGO_NAME", "botlogs", 1);
  std::unique_ptr<FakeMongo> fake;
  // Only the parent starts a fake; one started in the child would receive the document where the
  // parent cannot see it.
  if (!::testing::internal::InDeathTestChild()) {
    auto [started, err] = FakeMongo::StartOnFreeLoopback(kUser, kPassword);
    ASSERT_FALSE(err) << err->Message();
    fake = std::move(started);
    setenv(kUriVariable, testsupport::FakeMongoUri(*fake, kUser, kPassword).c_str(), 1);
  }

  auto child = [uri = std::string(getenv(kUriVariable))] {
    auto [pool, open_err] = database::OpenMongo(uri);
    // Code 2 sets a failed connection apart from the 1 that Fatal is expected to end with.
    if (open_err) _exit(2);
    database::mdb::StartLogStore(pool);
    auto logger = tessera::CreateLogger();
    logger->AddWriters({plugins::DatabaseLogger({nullptr, pool, nullptr})});
    logger->Fatal("cannot go on");
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), "");
  unsetenv(kUriVariable);

  // Only the parent gets here, so fake is set: the child has ended inside EXPECT_EXIT.
  ASSERT_TRUE(fake->WaitForDocuments(1, 5s));
  const auto doc = fake->Documents().at(0);
  EXPECT_EQ(doc.String("level"), "fatal");
  EXPECT_EQ(doc.String("message"), "cannot go on");
}

// A bot wired as start-up wires it: the database writer, the message-log
// middleware, and one plugin that answers "!ping".
void WireLikeStartUp(tessera::Bot& bot) {
  bot.AddDatabaseLogger(plugins::DatabaseLogger);
  bot.AddMiddleware({plugins::InitLogMiddleware()});
  bot.AddPlugins(
      {tessera::NewPlugin("Ping")
           .Command([](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) { ctx.Answer("pong"); }, "ping")
           .Build()});
}

// Returns the message records alone. The bot's own log lines go to "logs" in the same database and
// would upset the counts.
std::vector<testsupport::StoredDocument> MessageLogs(const FakeMongo& fake) {
  // Entries still queued are written out first. EXPECT is used because ASSERT cannot stand in a
  // function that returns a value.
  EXPECT_TRUE(database::mdb::FlushLogStore(5s));
  std::vector<testsupport::StoredDocument> out;
  for (auto& doc : fake.Documents()) {
    if (doc.collection == "msg_logs") out.push_back(std::move(doc));
  }
  return out;
}

TEST_F(LogWriterTest, BotRecordsEachReceivedMessageButNotCallbackQueries) {
  testsupport::BotHarness harness(WireLikeStartUp, db_);
  constexpr int64_t kSupergroup = -1001234567890;

  // The chat id needs 64 bits and the sender id 777 only 32, so one document shows both stored
  // types.
  EXPECT_EQ(harness.Send("!ping", 777, "Тест", kSupergroup).size(), 1u);
  // No chat is given, so the message comes from the sender's private chat, whose id is the
  // sender's own.
  harness.SendPhoto("a caption", {"photo-file-id"}, 778);
  harness.SendUpdate({{"callback_query",
                       {{"id", "cb-1"},
                        {"from", {{"id", 779}, {"is_bot", false}, {"first_name", "Тест"}}},
                        {"chat_instance", "ci"},
                        {"data", "payload"}}}});

  const auto docs = MessageLogs(*fake_);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].String("text"), "!ping");
  EXPECT_EQ(docs[0].Type("chatId"), BsonType::kInt64);
  EXPECT_EQ(docs[0].Int("chatId"), kSupergroup);
  EXPECT_EQ(docs[0].Type("senderId"), BsonType::kInt32);
  EXPECT_EQ(docs[0].Int("senderId"), 777);
  EXPECT_EQ(docs[1].String("text"), "");
  EXPECT_EQ(docs[1].Int("senderId"), 778);
  EXPECT_EQ(docs[1].Type("chatId"), BsonType::kInt32);
}

// Start-up says it once; before, every log line and every message printed
// "MONGO_NAME is not set".
TEST(LogStoreStartTest, WithoutDatabaseNameTheStoreSaysSoOnceAndTheBotKeepsAnswering) {
  testsupport::LogStoreFixture store;
  // The pool exists by now, so the name is the one thing the store lacks.
  unsetenv("MONGO_NAME");
  ::testing::internal::CaptureStdout();
  database::mdb::StartLogStore(store.Pool());  // the production report: standard output
  // The test looks at the growth of the counter, so whatever was dropped earlier does not matter.
  const auto before = database::mdb::LogStoreStats();
  {
    testsupport::BotHarnessOptions options;
    options.db = {nullptr, store.Pool(), nullptr};
    options.configure = WireLikeStartUp;
    options.debug = true;  // registration and dispatch lines reach the writer as well
    testsupport::BotHarness harness(std::move(options));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const auto replies = harness.Send("!ping");
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].body.value("text", ""), "pong");
    }
    // The message log is an asynchronous middleware, so the bot is left to finish before the
    // harness goes and the output and counters are read.
    harness.Bot().WaitForIdle();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  size_t said = 0;
  // Each search starts one character after the last match, so all occurrences are counted,
  // wherever they stand.
  for (size_t at = out.find("MONGO_NAME is not set"); at != std::string::npos;
       at = out.find("MONGO_NAME is not set", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << out;
  // Three received messages and the debug lines, all dropped and counted.
  EXPECT_GT(database::mdb::LogStoreStats().dropped - before.dropped, 3u);
  EXPECT_EQ(store.Fake().InsertCommands(), 0u);
}

// MongoDB accepts connections and never answers, with the production 10 s
// time-outs: no reply may wait for it, so each must come well within the
// harness's 5 s.
TEST(LogStoreStartTest, AMongoDBThatNeverAnswersCostsThePlayersNothing) {
  testsupport::LogStoreFixture store({}, "");
  store.Fake().SetSilent(true);
  testsupport::BotHarnessOptions options;
  options.db = {nullptr, store.Pool(), nullptr};
  options.configure = WireLikeStartUp;
  options.debug = true;
  options.timeout = std::chrono::milliseconds(5000);
  testsupport::BotHarness harness(std::move(options));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // Senders 1000 to 1019 each write in their own private chat, so no reply has to queue behind
    // another in the same chat.
    const auto replies = harness.Send("!ping", 1000 + i);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body.value("text", ""), "pong");
  }
  // Twenty messages alone would give 20 entries; the debug lines bring the number above that, and
  // all of them wait in memory.
  EXPECT_GT(database::mdb::LogStoreStats().buffered, 20u);
}

TEST_F(LogWriterTest, RequestLoggerLinesAreStoredWithItsPrefixAndDebugLevel) {
  testsupport::FakeBotApi api;
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("log-store-" + std::to_string(::getpid()));
  tessera::BotSettings settings;
  settings.Token = api.Token();
  settings.ApiURL = api.BaseURL();
  settings.Debug = true;
  settings.UseRequestLogger = true;
  settings.LoggerBasePath = dir.string();
  {
    auto bot = tessera::NewBot(settings);
    // The context is set before the writer is added, since the factory handed over next takes a
    // context as its argument.
    bot->InitDatabaseContext(db_);
    bot->AddDatabaseLogger(plugins::DatabaseLogger);
    auto me = bot->GetMe();
    // The block ends after this, so the bot is gone before its log directory is removed.
    ASSERT_FALSE(me.err) << me.err->Message();
  }
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(database::mdb::FlushLogStore(5s));

  size_t requests = 0;
  for (const auto& doc : fake_->Documents()) {
    // The writer also gets the bot's ordinary lines, which carry another prefix.
    if (doc.String("prefix") != "REQUESTS") continue;
    ++requests;
    EXPECT_EQ(doc.String("level"), "debug") << doc.json;
    EXPECT_EQ(doc.String("message")->find(api.Token()), std::string::npos) << doc.json;
  }
  // Without this the test would pass with no request line at all, because the loop would then
  // check nothing.
  EXPECT_GE(requests, 1u);
}

}  // namespace
