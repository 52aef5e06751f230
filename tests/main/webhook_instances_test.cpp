// Several instances of build/bot in webhook mode on one database, with the
// fake webhook poster in Telegram's place: every update answered, every
// player paid once, also when an instance is killed in the middle of a burst.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "support/fake_webhook_poster.h"
#include "support/pg_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 20s;    // the instance connects, sets the webhook and listens
constexpr auto kDeliverLimit = 60s;  // every post answered 200
constexpr const char* kSecret = "instances-test_secret";
constexpr const char* kPath = "/tg/hook";
constexpr int kPlayers = 50;
constexpr int kWorksEach = 4;
constexpr int64_t kFirstPlayer = 700001;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One instance: build/bot in a directory of its own, output to bot.log there.
class Instance {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance() {
    Kill();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool Start(const std::vector<std::string>& env) {
    char tmpl[] = "/tmp/bot-webhook-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    const std::string bot = std::string(BOT_BINARY_DIR) + "/bot";
    const std::string log = dir_ + "/bot.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    std::vector<char*> argv = {const_cast<char*>(bot.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, bot.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = 0;
    return rc == 0;
  }

  // The port from the instance's "listening on" line, 0 when it did not come in time.
  int WaitListening(std::chrono::milliseconds limit) {
    static const std::regex kListening("webhook server listening on 127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      const std::string log = Log();
      if (std::regex_search(log, m, kListening)) return std::stoi(m[1]);
      if (!Running()) return 0;
      std::this_thread::sleep_for(20ms);  // the log offers no wait of its own
    }
    return 0;
  }

  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // The exit status after SIGTERM (-1 when it did not end within the limit).
  int Stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);  // waitpid offers no bounded wait
    }
    return -1;
  }
  std::string Log() const { return ReadFile(dir_ + "/bot.log"); }

 private:
  pid_t pid_ = 0;
  std::string dir_;
};

class WebhookInstancesTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<testsupport::PgTestDatabase>(
        testsupport::PgTestOptions{.loadSample = true, .setGlobal = false, .poolSize = 1});
    ASSERT_TRUE(db_->Ok());
    replies_ = 0;
    api_.SetReplyListener([this](const testsupport::Reply& r) {
      std::lock_guard lock(mu_);
      // Replies that waited for the chat come merged into one message.
      for (std::string& part : testsupport::ReplyParts({r.text})) {
        ++replies_;
        repliesByChat_[r.chatId].push_back(std::move(part));
      }
    });
  }
  void TearDown() override {
    if (HasFailure()) {
      for (size_t i = 0; i < instances_.size(); ++i) {
        ADD_FAILURE() << "instance " << i << " output:\n" << instances_[i]->Log().substr(0, 20000);
      }
    }
    // The fake's connection threads are not joined: what they recorded is
    // released under the same lock they wrote it under.
    std::lock_guard lock(mu_);
    repliesByChat_.clear();
  }

  std::vector<std::string> Env() const {
    const char* host = std::getenv("BOT_TEST_PG_HOST");
    const char* port = std::getenv("BOT_TEST_PG_PORT");
    const char* user = std::getenv("BOT_TEST_PG_USER");
    EXPECT_TRUE(host && port && user) << "BOT_TEST_PG_* not set (run scripts/test)";
    std::vector<std::string> env = {
        "TG_TOKEN=" + api_.Token(),
        "TG_API_URL=" + api_.BaseURL(),
        // The fake enforces no sending limits: pacing would only slow the burst.
        "TG_CHAT_RATE=0",
        "TG_GROUP_RATE=0",
        "TG_GLOBAL_RATE=0",
        "PSQL_USER=" + std::string(user ? user : ""),
        "PSQL_PASS=",
        "PSQL_HOST=" + std::string(host ? host : "") + ":" + (port ? port : ""),
        "PSQL_NAME=" + db_->Name(),
        "PSQL_POOL_SIZE=4",
        // No MongoDB: MONGO_NAME stays unset, so every insert fails at once.
        "MONGO_USER=webhook-test",
        "MONGO_PASS=webhook-test",
        "MONGO_HOST=127.0.0.1",
        "NO_COLOR=1",
        "WEBHOOK_URL=https://bot.example.org" + std::string(kPath),
        "WEBHOOK_LISTEN=127.0.0.1:0",
        "WEBHOOK_SECRET=" + std::string(kSecret),
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
  }

  // Starts n instances and returns their webhook targets.
  std::vector<testsupport::FakeWebhookPoster::Target> StartInstances(int n) {
    std::vector<testsupport::FakeWebhookPoster::Target> targets;
    for (int i = 0; i < n; ++i) {
      instances_.push_back(std::make_unique<Instance>());
      EXPECT_TRUE(instances_.back()->Start(Env()));
    }
    for (auto& instance : instances_) {
      const int port = instance->WaitListening(kStartLimit);
      EXPECT_GT(port, 0) << "an instance did not start listening";
      targets.push_back({"127.0.0.1", port});
    }
    return targets;
  }

  testsupport::FakeWebhookPoster::Options PosterOptions(std::vector<testsupport::FakeWebhookPoster::Target> targets) {
    return {.targets = std::move(targets), .path = kPath, .secret = kSecret, .maxConnections = 40, .retryDelay = 20ms};
  }

  // Four "!работать" from each player, interleaved so that one player's
  // commands run at once on both instances.
  static void PostWorks(testsupport::FakeWebhookPoster& poster) {
    for (int round = 0; round < kWorksEach; ++round) {
      for (int p = 0; p < kPlayers; ++p) poster.PostText("!работать", kFirstPlayer + p, "Игрок");
    }
  }

  size_t Replies() {
    std::lock_guard lock(mu_);
    return replies_;
  }
  bool EveryPlayerAnswered() {
    std::lock_guard lock(mu_);
    for (int p = 0; p < kPlayers; ++p) {
      if (repliesByChat_[kFirstPlayer + p].size() < static_cast<size_t>(kWorksEach)) return false;
    }
    return true;
  }

  // Each player was paid for one work (job 1 pays 100) and got an answer to
  // each command (with an instance killed, at least one).
  void ExpectEveryPlayerPaidOnce(bool exactlyOneReplyEach) {
    const auto rows =
        db_->Query("SELECT tg_id::text, balance::text FROM users WHERE tg_id >= " + std::to_string(kFirstPlayer) +
                   " ORDER BY tg_id");
    ASSERT_EQ(rows.size(), static_cast<size_t>(kPlayers));
    for (const auto& row : rows) EXPECT_EQ(row[1], "100") << "player " << row[0];
    std::lock_guard lock(mu_);
    for (int p = 0; p < kPlayers; ++p) {
      SCOPED_TRACE(kFirstPlayer + p);
      const auto& texts = repliesByChat_[kFirstPlayer + p];
      if (exactlyOneReplyEach) {
        EXPECT_EQ(texts.size(), static_cast<size_t>(kWorksEach));
      } else {
        EXPECT_GE(texts.size(), static_cast<size_t>(kWorksEach));
      }
      size_t paid = 0;
      for (const auto& t : texts) paid += t.find("Ты заработал") != std::string::npos;
      if (exactlyOneReplyEach) {
        EXPECT_EQ(paid, 1u);
      } else {
        // The pay reply is stored with the pay: a killed instance's pay is
        // told by the other instance, never replaced by the cooldown text.
        // (One accepted just before the kill may arrive twice.)
        EXPECT_GE(paid, 1u);
        EXPECT_LE(paid, 2u);
      }
    }
  }

  std::unique_ptr<testsupport::PgTestDatabase> db_;
  testsupport::FakeBotApi api_;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::mutex mu_;  // guards replies_ and repliesByChat_
  size_t replies_ = 0;
  std::map<int64_t, std::vector<std::string>> repliesByChat_;
};

TEST_F(WebhookInstancesTest, TwoInstancesAnswerEveryUpdateAndPayEachPlayerOnce) {
  auto targets = StartInstances(2);
  if (HasFailure()) return;
  EXPECT_EQ(api_.CurrentWebhook().url, "https://bot.example.org/tg/hook");
  EXPECT_EQ(api_.CurrentWebhook().secretToken, kSecret);
  {
    testsupport::FakeWebhookPoster poster(PosterOptions(targets));
    PostWorks(poster);
    ASSERT_TRUE(poster.WaitDelivered(kDeliverLimit)) << poster.Undelivered().size() << " updates without 200";
    const auto stats = poster.GetStats();
    EXPECT_GT(stats.delivered.at(0), 0u);
    EXPECT_GT(stats.delivered.at(1), 0u);
  }
  // 200 comes once the update's replies are stored; they go out in their chat's turn.
  for (int i = 0; i < 3000 && Replies() < static_cast<size_t>(kPlayers * kWorksEach); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Replies(), static_cast<size_t>(kPlayers * kWorksEach));
  ExpectEveryPlayerPaidOnce(true);
  for (auto& instance : instances_) EXPECT_EQ(instance->Stop(15s), 0) << "orderly stop";
}

TEST_F(WebhookInstancesTest, KilledInstanceLosesNothing) {
  auto targets = StartInstances(2);
  if (HasFailure()) return;
  testsupport::FakeWebhookPoster poster(PosterOptions(targets));
  PostWorks(poster);
  // In the middle of the burst (bounded by the first replies arriving).
  for (int i = 0; i < 5000 && Replies() < static_cast<size_t>(kPlayers); ++i) std::this_thread::sleep_for(1ms);
  instances_[0]->Kill();
  ASSERT_TRUE(poster.WaitDelivered(kDeliverLimit)) << poster.Undelivered().size() << " updates without 200";
  EXPECT_GT(poster.GetStats().statuses[0], 0u) << "posts cut off or refused by the killed instance";
  // The replies the killed instance had stored go out from the other one once
  // its lease has run out.
  const auto deadline = std::chrono::steady_clock::now() + kDeliverLimit;
  while (std::chrono::steady_clock::now() < deadline && !EveryPlayerAnswered()) {
    std::this_thread::sleep_for(50ms);  // the fake's listener offers no wait for a count per chat
  }
  // Every update got its 200 from the instance still running or before the
  // kill; a post cut off by the kill was sent again and answered.
  ExpectEveryPlayerPaidOnce(false);
  EXPECT_EQ(instances_[1]->Stop(15s), 0) << "orderly stop";
}

TEST_F(WebhookInstancesTest, WrongSecretRunsNothing) {
  auto targets = StartInstances(1);
  if (HasFailure()) return;
  for (const std::string secret : {"", "instances-test_secreT", "instances-test_secret-and-more"}) {
    SCOPED_TRACE(secret);
    testsupport::FakeWebhookPoster poster(
        {.targets = targets, .path = kPath, .secret = secret, .maxConnections = 1, .retryDelay = 1h});
    poster.PostText("!работать", kFirstPlayer);
    for (int i = 0; i < 5000 && poster.GetStats().statuses.empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(poster.GetStats().statuses, (std::map<int, size_t>{{401, 1}}));
  }
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM users WHERE tg_id = " + std::to_string(kFirstPlayer)), "0");
  EXPECT_EQ(Replies(), 0u);
  EXPECT_EQ(instances_[0]->Stop(15s), 0);
}

}  // namespace
