// build/bot as a child process, tried as a careless operator and a hostile
// service would: start-up refusals end with status 1 and never a signal; a
// .env syntax error is named by file and line; the token that an error answer
// repeats reaches no output; a database that refuses the bot's password
// mid-run tells players only what failed; the log files are closed to others.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "support/pg_fixture.h"
#include "tests/main/bot_process.h"
#include "utils/secrets.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBotApi;

constexpr auto kLimit = 60s;
constexpr const char* kErrorTemplate =
    "Во время выполнения команды произошла ошибка!\nСообщите об этом разработчику!\n\n%s";

std::string Told(const std::string& what) {
  std::string text = kErrorTemplate;
  return text.replace(text.find("%s"), 2, what);
}

// The mode bits of a file, or -1 when it does not exist.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// Accepted reply texts per chat, as the fake Bot API judged them.
class Replies {
 public:
  explicit Replies(FakeBotApi& api) {
    api.SetReplyListener([this](const testsupport::Reply& r) {
      if (r.refusal) return;
      std::lock_guard lock(mu_);
      texts_[r.chatId].push_back(r.text);
      changed_.notify_all();
    });
  }
  // The first reply to chat, or "" when none came within the limit.
  std::string First(int64_t chat) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kLimit, [&] { return !texts_[chat].empty(); })) return "";
    return texts_[chat].front();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int64_t, std::vector<std::string>> texts_;  // guarded by mu_
};

class OperatorSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::FreshTempDir("bot-operator-test").string(); }
  void TearDown() override {
    // The output is shown with this test's secrets masked, so that a failure
    // over a leak does not print the leak.
    if (HasFailure()) {
      ADD_FAILURE() << "bot output:\n"
                    << utils::RedactSecrets(testsupport::ReadFile(dir_ + "/bot.log")) << "\nmain.log:\n"
                    << utils::RedactSecrets(testsupport::ReadFile(dir_ + "/main.log"));
    }
    utils::ClearSecretsForTesting();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The settings of a bot on api and the shared test cluster's database db.
  static std::vector<std::string> Env(const FakeBotApi& api, const std::string& dbName) {
    const char* host = std::getenv("BOT_TEST_PG_HOST");
    const char* port = std::getenv("BOT_TEST_PG_PORT");
    const char* user = std::getenv("BOT_TEST_PG_USER");
    EXPECT_TRUE(host && port && user) << "BOT_TEST_PG_* not set (run scripts/test)";
    return {
        "TG_TOKEN=" + api.Token(),
        "TG_API_URL=" + api.BaseURL(),
        "TG_CHAT_RATE=0",
        "TG_GROUP_RATE=0",
        "TG_GLOBAL_RATE=0",
        "PSQL_USER=" + std::string(user ? user : ""),
        "PSQL_PASS=",
        "PSQL_HOST=" + std::string(host ? host : "") + ":" + (port ? port : ""),
        "PSQL_NAME=" + dbName,
        // No MongoDB: MONGO_NAME stays unset, so every insert fails at once.
        "MONGO_USER=operator-test",
        "MONGO_PASS=operator-test",
        "MONGO_HOST=127.0.0.1",
        "NO_COLOR=1",
    };
  }
  static std::vector<std::string> With(std::vector<std::string> env, const std::vector<std::string>& extra) {
    // A later KEY= takes the place of an earlier one.
    for (const std::string& setting : extra) {
      const std::string key = setting.substr(0, setting.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
      env.push_back(setting);
    }
    return env;
  }

  void Start(const std::vector<std::string>& env) {
    ASSERT_TRUE(bot_.Start(std::string(BOT_BINARY_DIR) + "/bot", env, dir_, dir_ + "/bot.log"));
  }
  // Waits (bounded) until the file holds the text.
  bool WaitFileHolds(const std::string& name, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (testsupport::ReadFile(dir_ + "/" + name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);  // a file offers no wait for a change
    }
    return false;
  }
  std::string Output() const { return testsupport::ReadFile(dir_ + "/bot.log"); }
  std::string File(const std::string& name) const { return testsupport::ReadFile(dir_ + "/" + name); }

  std::string dir_;
  testsupport::BotProcess bot_;
};

// Regression: METRICS_ADDR=127.0.0.1:notaport printed its line and then ended
// in SIGABRT (std::exit while the bot's threads ran).
TEST_F(OperatorSafetyTest, StartUpRefusalsExitWithStatusOne) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .setGlobal = false, .poolSize = 1});
  ASSERT_TRUE(db.Ok());
  FakeBotApi api;
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    std::string line;  // on standard error
  } cases[] = {
      {"unreadable METRICS_ADDR", {"METRICS_ADDR=127.0.0.1:notaport"}, "METRICS_ADDR \"127.0.0.1:notaport\""},
      // Reserved characters as they stand: libpq quotes a piece of the password.
      {"database refused", {"PSQL_PASS=Zq/Xv?Wk", "PSQL_HOST=127.0.0.1:1"}, "invalid URI query parameter"},
      {"empty MongoDB user", {"MONGO_USER="}, "MongoDB user name (MONGO_USER) is empty"},
      {"bad webhook secret", {"WEBHOOK_URL=https://bot.example.org/hook", "WEBHOOK_SECRET=a b"}, "WEBHOOK_SECRET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(With(Env(api, db.Name()), c.settings));
    if (HasFatalFailure()) return;
    EXPECT_EQ(bot_.WaitExit(kLimit), 1);
    const std::string output = Output();
    EXPECT_NE(output.find(c.line), std::string::npos);
    for (const char* piece : {"Zq", "Xv", "Wk"}) EXPECT_EQ(output.find(piece), std::string::npos) << piece;
    std::filesystem::remove(dir_ + "/bot.log");
  }
}

// A .env whose third line opens a quote it never closes: the file is not
// applied (as before, one line on standard error), and once the loggers
// exist a warning names the file and the line without quoting the line,
// which holds a password. The log files it makes are closed to others.
TEST_F(OperatorSafetyTest, DotenvSyntaxErrorIsNamedByFileAndLine) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .setGlobal = false, .poolSize = 1});
  ASSERT_TRUE(db.Ok());
  FakeBotApi api;
  std::ofstream(dir_ + "/.env") << "# settings\nPREFIXES=?\nMONGO_PASS=\"Zq-unclosed-Xv\nDEBUG=true\n";
  std::ofstream(dir_ + "/.env.production") << "PREFIXES=%\n";
  Start(With(Env(api, db.Name()), {"DEBUG=true", "USE_REQ_LOG=true"}));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFileHolds("main.log", "Bot running"));
  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(kLimit), 0);

  const std::string output = Output();
  size_t lines = 0;
  for (size_t at = output.find("Error loading .env file"); at != std::string::npos;
       at = output.find("Error loading .env file", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  EXPECT_NE(File("main.log").find("[WARN]"), std::string::npos);
  EXPECT_NE(File("main.log").find(".env line 3: unterminated quoted value"), std::string::npos);
  for (const std::string& text : {output, File("main.log"), File("requests.log")}) {
    EXPECT_EQ(text.find("Zq-unclosed"), std::string::npos);
  }
  for (const char* name : {"/main.log", "/requests.log"}) {
    const int mode = ModeOf(dir_ + name);
    EXPECT_TRUE(mode >= 0 && (mode & ~0640) == 0) << name << " has mode " << std::oct << mode;
  }
}

// Regression: a proxy or a local Bot API server in front that repeats the
// request path in its errors put the token into the fatal start-up line, the
// failed-send line and the request log.
TEST_F(OperatorSafetyTest, TheTokenAnErrorAnswerRepeatsReachesNoOutput) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = true, .setGlobal = false, .poolSize = 2});
  ASSERT_TRUE(db.Ok());
  FakeBotApi::Options options;
  options.echoPath = true;
  FakeBotApi api(options);
  const std::string token = api.Token();
  const std::string secretPart = token.substr(token.find(':') + 1);
  utils::RegisterSecret(token);
  const std::vector<std::string> env = With(Env(api, db.Name()), {"DEBUG=true", "USE_REQ_LOG=true"});

  // A reply the Bot API refuses, with the path in its description.
  api.FailNext("sendMessage", 3, 400, "Bad Request: chat not found");
  api.PushText("!профиль", 4001, "Игрок", 4001);
  Start(env);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFileHolds("main.log", "chat not found"));
  bot_.Signal(SIGTERM);
  EXPECT_NE(bot_.WaitExit(kLimit), -1);

  // The token refused at start-up, the path again in the answer.
  api.FailNext("getMe", 1, 404, "Not Found");
  Start(env);
  if (HasFatalFailure()) return;
  EXPECT_EQ(bot_.WaitExit(kLimit), 1);

  const std::string output = Output();
  EXPECT_NE(output.find("the Bot API refused the token ([404] Not Found: /bot***/getMe)"), std::string::npos);
  for (const char* name : {"bot.log", "main.log", "requests.log"}) {
    SCOPED_TRACE(name);
    const std::string text = File(name);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(secretPart), std::string::npos);
  }
}

// Regression: with the in-memory reply queue, a database that refused the
// bot's password mid-run sent every player host, port and role. The role
// logs in with a password that holds "?", "#", "@" and "%" (percent-encoded
// in PSQL_PASS, as a URL needs it).
TEST_F(OperatorSafetyTest, ADatabaseRefusingThePasswordMidRunTellsPlayersOnlyWhatFailed) {
  testsupport::PgPrivateCluster cluster;
  ASSERT_TRUE(cluster.Ok());
  std::ostringstream sql;
  for (const char* file : {"/db/schema.sql", "/db/sample.sql"}) {
    sql << std::ifstream(testsupport::PgTestDatabase::RepoRoot() + file).rdbuf() << ";\n";
  }
  const std::string password = "Zq?Xv#Wk@Jy%zz";
  utils::RegisterSecret(password);
  ASSERT_TRUE(cluster.Exec("postgres", "CREATE DATABASE game"));
  ASSERT_TRUE(cluster.Exec("game", sql.str()));
  ASSERT_TRUE(cluster.Exec("game", "CREATE ROLE player_bot LOGIN PASSWORD '" + password +
                                       "';"
                                       "GRANT ALL ON ALL TABLES IN SCHEMA public TO player_bot;"
                                       "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO player_bot"));
  // Every role but the superuser logs in with its password.
  const std::string hba = cluster.QueryValue("postgres", "SHOW hba_file");
  ASSERT_FALSE(hba.empty());
  std::ofstream(hba, std::ios::trunc) << "local all all trust\n"
                                         "host all postgres 127.0.0.1/32 trust\n"
                                         "host all all 127.0.0.1/32 scram-sha-256\n";
  ASSERT_TRUE(cluster.Exec("postgres", "SELECT pg_reload_conf()"));
  const std::string dsn = cluster.Dsn("game");
  const std::string hostPort = dsn.substr(dsn.find('@') + 1, dsn.find("/game") - dsn.find('@') - 1);

  FakeBotApi api;
  Replies replies(api);
  Start(With(Env(api, "game"), {"PSQL_USER=player_bot", "PSQL_PASS=Zq%3FXv%23Wk%40Jy%25zz", "PSQL_HOST=" + hostPort,
                                "PSQL_POOL_SIZE=1", "REPLY_QUEUE=memory"}));
  if (HasFatalFailure()) return;
  api.PushText("!работать", 5001, "Первый", 5001);
  const std::string first = replies.First(5001);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.find("ошибка"), std::string::npos) << first;

  // The password changes and the bot's sessions end: it must log in again.
  ASSERT_TRUE(cluster.Exec("postgres", "ALTER ROLE player_bot PASSWORD 'another-one'"));
  ASSERT_TRUE(
      cluster.Exec("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'player_bot'"));
  api.PushText("!работать", 5002, "Второй", 5002);
  EXPECT_EQ(replies.First(5002), Told("база данных недоступна"));
  // The log line keeps the detail.
  EXPECT_TRUE(WaitFileHolds("main.log", "password authentication failed"));
  bot_.Signal(SIGTERM);
  EXPECT_NE(bot_.WaitExit(kLimit), -1);
  for (const std::string& text : {Output(), File("main.log")}) {
    for (const char* form : {"Zq?Xv#Wk@Jy%zz", "Zq%3FXv%23Wk%40Jy%25zz"}) EXPECT_EQ(text.find(form), std::string::npos);
  }
}

}  // namespace
