// build/bot as a child process on a PostgreSQL cluster of the test's own,
// against the fake Bot API: the server restarted in the middle of a burst
// costs no player an error, a stop longer than the failover wait fails only
// the commands that waited it out, and TLS with verify-full connects with the
// right CA and ends start-up with one line with a wrong one.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "support/pg_fixture.h"
#include "tests/main/bot_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBotApi;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFirstPlayer = 7000;
constexpr auto kExitLimit = 30s;
constexpr const char* kErrorText = "Во время выполнения команды произошла ошибка";

// Accepted reply parts per chat with the time each arrived.
class Replies {
 public:
  struct Part {
    std::string text;
    Clock::time_point at;
  };
  explicit Replies(FakeBotApi& api) {
    api.SetReplyListener([this](const testsupport::Reply& r) {
      if (r.refusal) return;
      std::lock_guard lock(mu_);
      for (std::string& part : testsupport::ReplyParts({r.text})) {
        perChat_[r.chatId].push_back({std::move(part), Clock::now()});
        ++total_;
      }
      changed_.notify_all();
    });
  }
  bool WaitTotal(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return total_ >= n; });
  }
  std::map<int64_t, std::vector<Part>> PerChat() {
    std::lock_guard lock(mu_);
    return perChat_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int64_t, std::vector<Part>> perChat_;  // guarded by mu_
  size_t total_ = 0;                              // guarded by mu_
};

std::string ReadRepoFile(const std::string& relative) {
  std::ifstream in(testsupport::PgTestDatabase::RepoRoot() + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

FakeBotApi::Options Limited() {
  FakeBotApi::Options o;
  o.sendLimits = testsupport::SendLimits::Telegram();  // the bot's default pacing keeps within them
  return o;
}

class DatabaseOutageTest : public ::testing::Test {
 protected:
  DatabaseOutageTest() : api_(Limited()) {}
  void SetUp() override {
    dir_ = testsupport::FreshTempDir("bot-outage-test").string();
    // Empty ones: no "Error loading .env file" line.
    std::ofstream(dir_ + "/.env").close();
    std::ofstream(dir_ + "/.env.production").close();
    ASSERT_TRUE(cluster_.Ok());
    ASSERT_TRUE(cluster_.Exec("postgres", "CREATE DATABASE game"));
    ASSERT_TRUE(cluster_.Exec("game", ReadRepoFile("db/schema.sql")));
    ASSERT_TRUE(cluster_.Exec("game", ReadRepoFile("db/sample.sql")));
    // The test clusters run with synchronous_commit off, which an immediate
    // shutdown punishes with lost commits that were answered as done.
    ASSERT_TRUE(cluster_.Exec("postgres", "ALTER DATABASE game SET synchronous_commit = on"));
  }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "bot output:\n" << testsupport::ReadFile(dir_ + "/bot.log");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {
        "TG_TOKEN=" + api_.Token(),
        "TG_API_URL=" + api_.BaseURL(),
        "PSQL_USER=postgres",
        "PSQL_PASS=Outage-S3cret",
        "PSQL_HOST=127.0.0.1:" + std::to_string(cluster_.Port()),
        "PSQL_NAME=game",
        // No MongoDB: MONGO_NAME stays unset, so every insert fails at once.
        "MONGO_USER=outage-test",
        "MONGO_PASS=outage-test",
        "MONGO_HOST=127.0.0.1",
        "NO_COLOR=1",
    };
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  void StartBot(std::vector<std::string> extra = {}) {
    ASSERT_TRUE(bot_.Start(std::string(BOT_BINARY_DIR) + "/bot", Env(std::move(extra)), dir_, dir_ + "/bot.log"));
  }
  std::string MainLog() const { return testsupport::ReadFile(dir_ + "/main.log"); }
  std::string Value(const std::string& sql) { return cluster_.QueryValue("game", sql); }

  std::string dir_;
  testsupport::PgPrivateCluster cluster_;
  FakeBotApi api_;
  testsupport::BotProcess bot_;
};

// ---------------------------------------------------------------------------
// Regression: a restart 0.3 s into a burst told a batch of players the error
// ("Connection refused") and never paid them, though PostgreSQL was back within
// 0.2 s.

class RestartTest : public DatabaseOutageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RestartTest, EveryPlayerIsPaidOnceAndToldOnceWithoutAnError) {
  constexpr int kPlayers = 120;
  constexpr int kPerStep = 10;
  constexpr auto kStep = 50ms;
  Replies replies(api_);
  StartBot();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(api_.WaitForRequests("getUpdates", 1, 30s)) << "the bot did not start";
  // A paced burst: kPerStep new players every kStep; the restart 0.3 s in.
  std::thread burst([&] {
    for (int i = 0; i < kPlayers; i += kPerStep) {
      std::vector<nlohmann::json> step;
      for (int j = i; j < i + kPerStep; ++j) {
        step.push_back({{"message", FakeBotApi::TextMessage("!работать", kFirstPlayer + j, "Игрок")}});
      }
      api_.PushUpdates(std::move(step));
      std::this_thread::sleep_for(kStep);
    }
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(cluster_.Restart(GetParam()));
  burst.join();

  ASSERT_TRUE(replies.WaitTotal(kPlayers, 60s));
  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(kExitLimit), 0);
  const auto perChat = replies.PerChat();
  for (int64_t id = kFirstPlayer; id < kFirstPlayer + kPlayers; ++id) {
    SCOPED_TRACE(id);
    auto it = perChat.find(id);
    ASSERT_NE(it, perChat.end()) << "no answer";
    ASSERT_EQ(it->second.size(), 1u) << it->second.front().text << " / " << it->second.back().text;
    EXPECT_NE(it->second[0].text.find("Ты заработал"), std::string::npos) << it->second[0].text;
  }
  EXPECT_EQ(Value("SELECT count(*) FROM users"), std::to_string(kPlayers));
  EXPECT_EQ(Value("SELECT count(*) FROM users WHERE balance::numeric <> 100"), "0") << "paid twice or never";
  EXPECT_EQ(Value("SELECT count(*) FROM bot_replies"), "0");
  const std::string log = MainLog();
  EXPECT_EQ(Count(log, kErrorText), 0u);
  EXPECT_GE(Count(log, "PostgreSQL is unreachable: "), 1u);
  EXPECT_EQ(Count(log, "PostgreSQL is unreachable: "), Count(log, "PostgreSQL is back after "));
}

INSTANTIATE_TEST_SUITE_P(Modes, RestartTest, ::testing::Values("fast", "immediate"),
                         [](const auto& info) { return std::string(info.param); });

// A stop longer than the failover wait: the command that waited it out gets
// the error reply (once PostgreSQL can store it), no earlier than the wait;
// the command still waiting when PostgreSQL returns is answered normally.
TEST_F(DatabaseOutageTest, StopLongerThanTheWaitFailsOnlyTheCommandThatWaitedItOut) {
  constexpr auto kWait = 3s;
  Replies replies(api_);
  StartBot({"PSQL_FAILOVER_WAIT=3"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(api_.WaitForRequests("getUpdates", 1, 30s)) << "the bot did not start";
  ASSERT_TRUE(cluster_.Stop());
  const auto sentFirst = Clock::now();
  api_.PushUpdate({{"message", FakeBotApi::TextMessage("!работать", kFirstPlayer, "Первый")}});
  std::this_thread::sleep_for(kWait + 500ms);
  const auto sentSecond = Clock::now();
  api_.PushUpdate({{"message", FakeBotApi::TextMessage("!работать", kFirstPlayer + 1, "Второй")}});
  std::this_thread::sleep_for(1s);  // the second waits for PostgreSQL now
  ASSERT_TRUE(cluster_.Start());

  ASSERT_TRUE(replies.WaitTotal(2, 30s));
  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(kExitLimit), 0);
  const auto perChat = replies.PerChat();
  ASSERT_EQ(perChat.count(kFirstPlayer), 1u);
  ASSERT_EQ(perChat.count(kFirstPlayer + 1), 1u);
  // The error reply holds a blank line: its parts are one message.
  std::string firstText;
  for (const auto& part : perChat.at(kFirstPlayer)) firstText += part.text + "\n\n";
  const auto& second = perChat.at(kFirstPlayer + 1);
  EXPECT_EQ(Count(firstText, kErrorText), 1u) << firstText;
  EXPECT_EQ(Count(firstText, "Ты заработал"), 0u) << firstText;
  EXPECT_GE(perChat.at(kFirstPlayer)[0].at - sentFirst, kWait);
  ASSERT_EQ(second.size(), 1u) << second[0].text << " / " << second.back().text;
  EXPECT_NE(second[0].text.find("Ты заработал"), std::string::npos) << second[0].text;
  EXPECT_GT(second[0].at, sentSecond);
  EXPECT_EQ(Value("SELECT balance::text FROM users WHERE tg_id = " + std::to_string(kFirstPlayer + 1)), "100");
  // One line when it went away and one when it came back, not one per command.
  const std::string log = MainLog();
  EXPECT_EQ(Count(log, "PostgreSQL is unreachable: "), 1u) << log;
  EXPECT_EQ(Count(log, "PostgreSQL is back after "), 1u) << log;
}

// ---------------------------------------------------------------------------
// TLS to PostgreSQL, with a throwaway CA.

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

TEST_F(DatabaseOutageTest, VerifyFullConnectsWithTheRightCaAndEndsStartUpInOneLineWithAWrongOne) {
  const std::string tls = cluster_.Dir() + "/tls";
  std::filesystem::create_directories(tls);
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  ASSERT_TRUE(Shell("cd " + tls + " && openssl req -x509 " + ec +
                    " -days 1 -subj /CN=bot-test-ca -keyout ca.key -out ca.crt && openssl req -x509 " + ec +
                    " -days 1 -subj /CN=bot-other-ca -keyout other.key -out other.crt && openssl req " + ec +
                    " -subj /CN=127.0.0.1 -keyout server.key -out server.csr && printf "
                    "'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in server.csr -CA ca.crt "
                    "-CAkey ca.key -CAcreateserial -days 1 -extfile san.ext -out server.crt"));
  // The server reads its key only when the key is its own and closed to others.
  struct stat data {};
  ASSERT_EQ(::stat((cluster_.Dir() + "/data").c_str(), &data), 0);
  ASSERT_EQ(::chmod((tls + "/server.key").c_str(), 0600), 0);
  if (::geteuid() == 0) {
    for (const char* f : {"", "/server.key", "/server.crt"}) {
      ASSERT_EQ(::chown((tls + f).c_str(), data.st_uid, data.st_gid), 0);
    }
  }
  ASSERT_TRUE(cluster_.Exec("postgres", "ALTER SYSTEM SET ssl_cert_file = '" + tls + "/server.crt'"));
  ASSERT_TRUE(cluster_.Exec("postgres", "ALTER SYSTEM SET ssl_key_file = '" + tls + "/server.key'"));
  ASSERT_TRUE(cluster_.Exec("postgres", "ALTER SYSTEM SET ssl = on"));
  ASSERT_TRUE(cluster_.Exec("postgres", "SELECT pg_reload_conf()"));
  for (int i = 0; i < 100 && cluster_.QueryValue("postgres", "SHOW ssl") != "on"; ++i) {
    std::this_thread::sleep_for(20ms);  // the reload reaches new sessions shortly after
  }
  ASSERT_EQ(cluster_.QueryValue("postgres", "SHOW ssl"), "on");

  StartBot({"PSQL_SSLMODE=verify-full", "PSQL_SSLROOTCERT=" + tls + "/ca.crt"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(api_.WaitForRequests("getUpdates", 1, 30s)) << "the bot did not start";
  EXPECT_NE(Value("SELECT count(*) FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                  "WHERE a.datname = 'game' AND s.ssl AND a.pid <> pg_backend_pid()"),
            "0")
      << "the bot's connections are not encrypted";
  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(kExitLimit), 0);

  std::filesystem::remove(dir_ + "/bot.log");
  StartBot({"PSQL_SSLMODE=verify-full", "PSQL_SSLROOTCERT=" + tls + "/other.crt"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(bot_.WaitExit(kExitLimit), 1);
  const std::string out = testsupport::ReadFile(dir_ + "/bot.log");
  // libmongoc may say at its start that it keeps its counters in plain memory
  // (no shared memory to be had): its line, not the bot's.
  EXPECT_EQ(Count(out, "\n") - Count(out, " mongoc: "), 1u) << out;
  EXPECT_NE(out.find("certificate verify failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Outage-S3cret"), std::string::npos) << out;
  EXPECT_EQ(out.find("postgresql://"), std::string::npos) << out;
}

}  // namespace
