// build/bot as a child process against the fake Bot API, the fake MongoDB and
// a real PostgreSQL database: how many threads it runs while it waits in a
// long poll, while a burst of updates comes in, and in webhook mode under a
// burst of posts (each count read from /proc/PID/task, the threads' names
// shown when a count is over its bound); and how many getUpdates it makes for
// updates that come one by one at a steady rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "support/fake_mongo.h"
#include "support/fake_webhook_poster.h"
#include "support/pg_fixture.h"
#include "tessera/dispatch/executor.h"
#include "tests/main/bot_process.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 60s;
constexpr const char* kSecret = "threads-test_secret";
constexpr const char* kPath = "/tg/hook";
// A bot waiting for updates: the main thread (it reads the signals), the
// dispatcher, the poller, the passive-income task, the sending loop, the
// reply store's writer, its keeper of sent marks, the log store's writer and libmongoc's monitor of the
// log store's server. In webhook mode the poller's place is the source's
// heartbeat, and the server's accept loop comes on top.
// ThreadSanitizer's runtime adds a background thread of its own.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kRuntimeThreads = 1;
#else
constexpr size_t kRuntimeThreads = 0;
#endif
constexpr size_t kIdleThreads = 9 + kRuntimeThreads;
constexpr size_t kIdleWebhookThreads = 10 + kRuntimeThreads;
// Busy, the executor's workers come on top (at most kExecutorWorkers). A
// webhook instance serves its poster's connections on a small pool, and its
// executor runs what that pool's posts hand on: under a burst from 100
// connections it stays within this.
constexpr size_t kWebhookBurstThreads = 40 + kRuntimeThreads;
constexpr size_t kWebhookConnections = 100;
constexpr int kBurstPlayers = 300;
constexpr int64_t kFirstPlayer = 810001;

// The names of the process's threads, by name with their number; empty once it is gone.
std::map<std::string, size_t> ThreadNames(pid_t pid) {
  std::map<std::string, size_t> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = testsupport::ReadFile(task.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    ++names[name.empty() ? "?" : name];
  }
  return names;
}

size_t Total(const std::map<std::string, size_t>& names) {
  size_t n = 0;
  for (const auto& [name, count] : names) n += count;
  return n;
}

std::string Describe(const std::map<std::string, size_t>& names) {
  std::string text;
  for (const auto& [name, count] : names) text += name + " x" + std::to_string(count) + "; ";
  return text;
}

// The largest count seen while it runs, sampled every few milliseconds.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid)
      : sampler_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto names = ThreadNames(pid);
            {
              std::lock_guard lock(mu_);
              if (Total(names) > Total(most_)) most_ = std::move(names);
            }
            std::this_thread::sleep_for(2ms);  // /proc offers no wait for a change
          }
        }) {}
  std::map<std::string, size_t> Most() {
    sampler_.request_stop();
    sampler_.join();
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, size_t> most_;  // guarded by mu_
  std::jthread sampler_;
};

class LoadShapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::FreshTempDir("bot-threads-test").string();
    db_ = std::make_unique<testsupport::PgTestDatabase>(
        testsupport::PgTestOptions{.loadSample = true, .setGlobal = false, .poolSize = 1});
    ASSERT_TRUE(db_->Ok());
    auto [mongo, err] = testsupport::FakeMongo::StartOnFreeLoopback("threads-test", "threads-test");
    ASSERT_FALSE(err) << err->Message();
    mongo_ = std::move(mongo);
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "bot output:\n" << testsupport::ReadFile(dir_ + "/bot.log").substr(0, 20000);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The bot at its default settings (polling), or in webhook mode.
  void StartBot(bool webhook) {
    const char* host = std::getenv("BOT_TEST_PG_HOST");
    const char* port = std::getenv("BOT_TEST_PG_PORT");
    const char* user = std::getenv("BOT_TEST_PG_USER");
    ASSERT_TRUE(host && port && user) << "BOT_TEST_PG_* not set (run scripts/test)";
    std::vector<std::string> env = {
        "TG_TOKEN=" + api_.Token(),
        "TG_API_URL=" + api_.BaseURL(),
        "PSQL_USER=" + std::string(user),
        "PSQL_PASS=",
        "PSQL_HOST=" + std::string(host) + ":" + port,
        "PSQL_NAME=" + db_->Name(),
        // The log store on, as deployed: its writer is one of the threads.
        "MONGO_USER=threads-test",
        "MONGO_PASS=threads-test",
        "MONGO_HOST=" + mongo_->Host() + ":" + std::to_string(mongo_->Port()),
        "MONGO_NAME=threads",
        "NO_COLOR=1",
        // The fake enforces no sending limits: pacing would only stretch the burst.
        "TG_CHAT_RATE=0",
        "TG_GROUP_RATE=0",
        "TG_GLOBAL_RATE=0",
    };
    if (webhook) {
      env.push_back("WEBHOOK_URL=https://bot.example.org" + std::string(kPath));
      env.push_back("WEBHOOK_LISTEN=127.0.0.1:0");
      env.push_back("WEBHOOK_SECRET=" + std::string(kSecret));
    }
    ASSERT_TRUE(bot_.Start(std::string(BOT_BINARY_DIR) + "/bot", env, dir_, dir_ + "/bot.log"));
  }

  // The port of the webhook server's "listening on" line, 0 when it did not come in time.
  int WaitListening() {
    static const std::regex kListening("webhook server listening on 127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      const std::string log = testsupport::ReadFile(dir_ + "/bot.log");
      if (std::regex_search(log, m, kListening)) return std::stoi(m[1]);
      std::this_thread::sleep_for(20ms);  // the log offers no wait of its own
    }
    return 0;
  }

  // Waits (bounded) until the player's chats have all been answered.
  bool WaitAnswered(int players) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (api_.RequestCount("sendMessage") >= static_cast<size_t>(players)) return true;
      std::this_thread::sleep_for(20ms);  // the fake offers no wait for a count of replies
    }
    return false;
  }

  std::string dir_;
  std::unique_ptr<testsupport::PgTestDatabase> db_;
  std::unique_ptr<testsupport::FakeMongo> mongo_;
  testsupport::FakeBotApi api_;
  testsupport::BotProcess bot_;
};

// Waiting in a long poll, the bot runs only the threads its parts need; a
// burst of work adds the executor's workers, and they end once idle again.
TEST_F(LoadShapeTest, PollingBotIdleAndUnderABurst) {
  StartBot(false);
  if (HasFatalFailure()) return;
  const pid_t pid = bot_.Pid();
  api_.PushText("!помощь", kFirstPlayer - 1);
  ASSERT_TRUE(WaitAnswered(1));
  // The long poll after the reply's update was confirmed, and the workers of
  // that update's tasks idle long enough to end.
  ASSERT_TRUE(api_.WaitForOffsetBeyond(api_.NextUpdateId() - 1, kLimit));
  std::this_thread::sleep_for(tessera::kExecutorWorkerIdleEnd + 500ms);
  {
    ThreadSampler idle(pid);
    std::this_thread::sleep_for(500ms);
    const auto names = idle.Most();
    EXPECT_LE(Total(names), kIdleThreads) << Describe(names);
    std::cout << "threads idle: " << Total(names) << ": " << Describe(names) << "\n";
  }

  ThreadSampler busy(pid);
  std::vector<nlohmann::json> burst;
  for (int p = 0; p < kBurstPlayers; ++p) {
    burst.push_back({{"message", testsupport::FakeBotApi::TextMessage("!работать", kFirstPlayer + p)}});
  }
  api_.PushUpdates(std::move(burst));
  ASSERT_TRUE(WaitAnswered(1 + kBurstPlayers))
      << api_.RequestCount("sendMessage") << " replies, " << api_.RequestCount("getUpdates") << " polls, "
      << api_.Unconfirmed().size() << " unconfirmed";
  const auto names = busy.Most();
  EXPECT_LE(Total(names), kIdleThreads + tessera::kExecutorWorkers) << Describe(names);
  std::cout << "threads polling burst: " << Total(names) << ": " << Describe(names) << "\n";
}

// Updates that come one by one at a steady rate: each poll's updates are
// confirmed by the next long poll, which also waits for the next update, so
// there is about one getUpdates per update, not a second one that only brings
// the taken updates back. The bound leaves room for polls made while a loaded
// machine holds an update past the poller's short wait.
TEST_F(LoadShapeTest, PacedUpdatesTakeAboutOnePollEach) {
  constexpr int kUpdates = 400;
  constexpr auto kEvery = 2500us;  // 400 updates a second
  StartBot(false);
  if (HasFatalFailure()) return;
  api_.PushText("!помощь", kFirstPlayer - 1);
  ASSERT_TRUE(WaitAnswered(1));
  ASSERT_TRUE(api_.WaitForOffsetBeyond(api_.NextUpdateId() - 1, kLimit));
  const size_t pollsBefore = api_.RequestCount("getUpdates");
  auto next = std::chrono::steady_clock::now();
  for (int p = 0; p < kUpdates; ++p) {
    api_.PushText("!помощь", kFirstPlayer + p, "Игрок");
    next += kEvery;
    std::this_thread::sleep_until(next);
  }
  ASSERT_TRUE(WaitAnswered(1 + kUpdates));
  ASSERT_TRUE(api_.WaitForOffsetBeyond(api_.NextUpdateId() - 1, kLimit));
  const size_t polls = api_.RequestCount("getUpdates") - pollsBefore;
  std::cout << "getUpdates per update, paced: " << static_cast<double>(polls) / kUpdates << "\n";
  EXPECT_LE(polls, kUpdates * 3 / 2) << polls << " getUpdates for " << kUpdates << " updates";
}

// An idle webhook instance keeps no server workers; under a burst from 100
// connections it serves them on its small pool, not a thread per connection.
TEST_F(LoadShapeTest, WebhookInstanceUnderABurst) {
  StartBot(true);
  if (HasFatalFailure()) return;
  const int port = WaitListening();
  ASSERT_GT(port, 0);
  const pid_t pid = bot_.Pid();
  {
    ThreadSampler idle(pid);
    std::this_thread::sleep_for(300ms);
    const auto names = idle.Most();
    EXPECT_LE(Total(names), kIdleWebhookThreads) << Describe(names);
    std::cout << "threads webhook idle: " << Total(names) << ": " << Describe(names) << "\n";
  }
  ThreadSampler busy(pid);
  {
    testsupport::FakeWebhookPoster poster({.targets = {{"127.0.0.1", port}},
                                           .path = kPath,
                                           .secret = kSecret,
                                           .maxConnections = kWebhookConnections,
                                           .retryDelay = 20ms});
    for (int p = 0; p < kBurstPlayers; ++p) poster.PostText("!работать", kFirstPlayer + p, "Игрок");
    ASSERT_TRUE(poster.WaitDelivered(kLimit));
    ASSERT_TRUE(WaitAnswered(kBurstPlayers));
  }
  const auto names = busy.Most();
  EXPECT_LE(Total(names), kWebhookBurstThreads) << Describe(names);
  std::cout << "threads webhook burst: " << Total(names) << ": " << Describe(names) << "\n";
}

}  // namespace
