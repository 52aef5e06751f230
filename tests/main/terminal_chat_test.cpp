// The bot and the simulator as a newcomer runs them: build/bot-sim with its
// terminal chat on a pipe, build/bot pointed at it, a fresh game database.
// Lines are typed one at a time and each reply is awaited, as at a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_bot_api.h"
#include "support/pg_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstReplyLimit = 15s;  // the bot starts and connects first
constexpr auto kReplyLimit = 5s;
constexpr auto kExitLimit = 10s;

std::string BinaryDir() { return BOT_BINARY_DIR; }

// A child process with its standard input and output on pipes (or output to a file).
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Starts argv[0] with exactly `env`; output to logFile when given, else
  // standard output and error to a pipe read here.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
             const std::string& logFile = "") {
    int inPipe[2], outPipe[2] = {-1, -1};
    if (pipe2(inPipe, O_CLOEXEC) != 0) return false;
    if (logFile.empty() && pipe2(outPipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    if (logFile.empty()) {
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);  // scripts speak on standard error
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(inPipe[0]);
    in_ = inPipe[1];
    if (outPipe[1] >= 0) close(outPipe[1]);
    if (rc != 0) {
      pid_ = 0;
      if (outPipe[0] >= 0) close(outPipe[0]);
      return false;
    }
    if (outPipe[0] >= 0) {
      piped_ = true;
      reader_ = std::thread([this, fd = outPipe[0]] { readAll(fd); });
    }
    return true;
  }

  void Type(const std::string& line) {
    {
      std::lock_guard lock(mu_);
      mark_ = output_.size();
    }
    const std::string data = line + "\n";
    ASSERT_EQ(write(in_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // Waits until the output after the last typed line holds `text`.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return grew_.wait_for(lock, limit, [&] { return output_.find(text, mark_) != std::string::npos; });
  }
  // The first line of the output, waited for.
  std::string FirstLine(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    grew_.wait_for(lock, limit, [&] { return output_.find('\n') != std::string::npos || closed_; });
    return output_.substr(0, output_.find('\n'));
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

  void Signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
  }
  // The exit status (-1 when it did not exit in time, 128+n for signal n).
  int WaitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // What it wrote last may still be in the pipe: wait for the reader to
        // reach its end (bounded, as a child it left behind may hold it open).
        std::unique_lock lock(mu_);
        if (piped_) grew_.wait_for(lock, 2s, [&] { return closed_; });
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);  // waitpid offers no bounded wait
    }
    return -1;
  }

 private:
  void readAll(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        closed_ = true;
        grew_.notify_all();
        break;
      }
      output_.append(buf, static_cast<size_t>(n));
      grew_.notify_all();
    }
    close(fd);
  }

  pid_t pid_ = 0;
  bool exited_ = false;
  bool piped_ = false;  // output read from a pipe by reader_; set before it starts
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;  // guards output_, mark_, closed_
  std::condition_variable grew_;
  std::string output_;
  size_t mark_ = 0;
  bool closed_ = false;
};

// Variables a sanitizer build needs to pass on to its children.
void KeepSanitizerOptions(std::vector<std::string>& env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
}

class TerminalChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bot-chat-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream log(dir_ + "/bot.log");
      std::stringstream s;
      s << log.rdbuf();
      ADD_FAILURE() << "simulator output:\n" << sim_.Output() << "\nbot output:\n" << s.str();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Starts bot-sim on a free port, then the bot against it and the database.
  void StartBoth(const std::string& dbName) {
    std::vector<std::string> simEnv = {"NO_COLOR=1"};
    KeepSanitizerOptions(simEnv);
    ASSERT_TRUE(sim_.Start({BinaryDir() + "/bot-sim", "--port", "0", "--name", "Тест"}, simEnv, dir_));
    const std::string first = sim_.FirstLine(kReplyLimit);
    ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
    const std::string port = first.substr(5);

    const char* host = std::getenv("BOT_TEST_PG_HOST");
    const char* pgPort = std::getenv("BOT_TEST_PG_PORT");
    const char* user = std::getenv("BOT_TEST_PG_USER");
    ASSERT_TRUE(host && pgPort && user) << "BOT_TEST_PG_* not set (run scripts/test)";
    std::vector<std::string> botEnv = {
        "TG_TOKEN=123:chat-test",
        "TG_API_URL=http://127.0.0.1:" + port,
        "PSQL_USER=" + std::string(user),
        "PSQL_PASS=",
        "PSQL_HOST=" + std::string(host) + ":" + pgPort,
        "PSQL_NAME=" + dbName,
        // No MongoDB: MONGO_NAME stays unset, so every insert fails at once.
        "MONGO_USER=chat-test",
        "MONGO_PASS=chat-test",
        "MONGO_HOST=127.0.0.1",
        "NO_COLOR=1",
    };
    KeepSanitizerOptions(botEnv);
    ASSERT_TRUE(bot_.Start({BinaryDir() + "/bot"}, botEnv, dir_, dir_ + "/bot.log"));
  }

  // Types a line and waits for a reply holding each of `expected`.
  void Say(const std::string& line, const std::vector<std::string>& expected,
           std::chrono::milliseconds limit = kReplyLimit) {
    SCOPED_TRACE(line);
    sim_.Type(line);
    for (const auto& text : expected) EXPECT_TRUE(sim_.WaitOutput(text, limit)) << "no reply holding: " << text;
  }

  std::string dir_;
  Child sim_;
  Child bot_;
};

TEST_F(TerminalChatTest, PlaysTheEconomyThroughTheTerminalChat) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = true, .setGlobal = false, .poolSize = 1});
  ASSERT_TRUE(db.Ok());
  // Player 42 is in the administrators' group from the start, for the photo echo.
  ASSERT_TRUE(db.Exec("INSERT INTO users (tg_id, name, group_id) VALUES (42, 'Ва_ся', 4)"));
  StartBoth(db.Name());
  if (HasFatalFailure()) return;

  Say("!профиль", {"🖤Привет, Тест🖤", "🆔ID: ", "💼Работа: Дворник (ID: 1)"}, kFirstReplyLimit);
  Say("!работать", {"🤖 Ты заработал 100¥ и ", "Приходи через 10 минут."});
  Say("!работать", {"🤖 Приходи через "});
  Say("!вакансии", {"🤖 Список вакансий:", "1) Дворник", "2) Курьер"});
  Say("!устроиться 2", {"🤖 Уровень слишком низкий для этой работы!"});
  Say("!устроиться 1", {"🤖 Ты успешно устроился на работу!"});
  EXPECT_EQ(db.QueryValue("SELECT balance::text FROM users WHERE tg_id = 1001"), "100");

  // A line cut inside a letter is sent with U+FFFD and answered; the chat goes on.
  Say("!о боте \xD0", {"(an invalid UTF-8 sequence is sent as \xEF\xBF\xBD)", "🤖 GCC", "Версия tessera: "});
  // In a group chat the reply goes to the group, shown as the chat's own.
  Say("/group -100 Клуб", {"now writing in the group Клуб (chat -100)"});
  Say("!о группе", {"🤖 ", "📝Твоя группа: Игрок"});
  Say("/private", {"now writing in the private chat with the bot"});

  // Another player, whose name and photo file id each hold a lone underscore:
  // the Bot API's Markdown refuses such a reply unless the bot escapes it.
  sim_.Type("/as 42 Ва_ся");
  Say("!профиль", {"🖤Привет, Ва_ся🖤", "📊Группа: Администратор"});
  Say("/photo !uploadPhoto", {"🤖 [photo AgACAgIAAxk_sim1s]\n   AgACAgIAAxk_sim1s\n"});
  EXPECT_EQ(sim_.Output().find("✖ Bot API refused"), std::string::npos);

  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(kExitLimit), 0) << "the bot's orderly stop";
  sim_.Type("/quit");
  EXPECT_EQ(sim_.WaitExit(kExitLimit), 0);
}

// scripts/run as a newcomer meets it: a checkout in a directory only its
// owner can enter, no configuration, the binaries this suite was built with.
class ScriptRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bot-run-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);  // mode 0700
    dir_ = tmpl;
    checkout_ = dir_ + "/checkout";
    const char* root = std::getenv("BOT_TEST_ROOT");
    ASSERT_TRUE(root && *root) << "BOT_TEST_ROOT not set (run scripts/test)";
    namespace fs = std::filesystem;
    fs::create_directories(checkout_);
    for (const char* part : {"scripts", "db"}) {
      fs::copy(fs::path(root) / part, fs::path(checkout_) / part, fs::copy_options::recursive);
    }
  }
  void TearDown() override {
    if (!pgDir_.empty()) {
      Child stop;
      if (stop.Start({checkout_ + "/scripts/pg-cluster", "stop", pgDir_}, Env(BinaryDir()), checkout_)) {
        stop.WaitExit(kExitLimit);
      }
      std::error_code ignored;
      if (pgDir_.rfind(checkout_, 0) != 0) std::filesystem::remove_all(pgDir_, ignored);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::vector<std::string> Env(const std::string& binDir) const {
    std::vector<std::string> env = {"BOT_RUN_BIN_DIR=" + binDir, "NO_COLOR=1",
                                    "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    KeepSanitizerOptions(env);
    return env;
  }

  // The cluster's directory, from the line scripts/run writes when it creates the database.
  void NotePgDir(Child& run) {
    const std::string out = run.Output();
    const std::string mark = "creating the database bot in ";
    const size_t at = out.find(mark);
    if (at == std::string::npos) return;
    const size_t end = out.find(" from ", at);
    pgDir_ = out.substr(at + mark.size(), end - at - mark.size());
  }

  std::string dir_, checkout_, pgDir_;
};

TEST_F(ScriptRunTest, RunsFromAClosedDirectoryGreetsAndEndsWithTheBot) {
  Child run;
  ASSERT_TRUE(run.Start({checkout_ + "/scripts/run"}, Env(BinaryDir()), checkout_));
  const auto say = [&run](const std::string& line, const std::string& expected, std::chrono::milliseconds limit) {
    SCOPED_TRACE(line);
    run.Type(line);
    EXPECT_TRUE(run.WaitOutput(expected, limit)) << "no output holding: " << expected << "\n" << run.Output();
  };
  say("!профиль", "🖤Привет, ", 60s);  // first start: initdb and the sample data
  NotePgDir(run);
  say("//start", "👋 Привет, ", kReplyLimit);
  say("!помощь", "📖 Команды:\n   !профиль (!profile) — ", kReplyLimit);
  say("!нетакой", "🤔 Нет такой команды. Список команд: !помощь", kReplyLimit);

  // A second run in the same checkout leaves the first alone.
  Child second;
  ASSERT_TRUE(second.Start({checkout_ + "/scripts/run"}, Env(BinaryDir()), checkout_));
  EXPECT_EQ(second.WaitExit(kExitLimit), 1);
  EXPECT_THAT(second.Output(), ::testing::HasSubstr("run: already running in this checkout (pid "));
  say("!профиль", "🖤Привет, ", kReplyLimit);

  run.Type("/quit");
  EXPECT_EQ(run.WaitExit(kExitLimit * 3), 0);
  EXPECT_FALSE(std::filesystem::exists(pgDir_ + "/data/postmaster.pid")) << "the cluster is stopped";
  // The bot stops before the simulator, so its orderly stop confirms its last updates without an error.
  {
    std::ifstream in(checkout_ + "/var/bot.log");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_THAT(log.str(), ::testing::HasSubstr("log closed"));
    EXPECT_THAT(log.str(), ::testing::Not(::testing::HasSubstr("[ERROR]"))) << log.str();
  }

  // A bot that dies during the run: the chat says so, shows its last lines, and ends.
  const std::string brokenBin = dir_ + "/broken-bin";
  std::filesystem::create_directories(brokenBin);
  std::filesystem::create_symlink(BinaryDir() + "/bot-sim", brokenBin + "/bot-sim");
  {
    std::ofstream bot(brokenBin + "/bot");
    bot << "#!/bin/sh\necho 'start-up failed: no such thing' >&2\nexit 1\n";
  }
  std::filesystem::permissions(brokenBin + "/bot", std::filesystem::perms::owner_all);
  Child broken;
  ASSERT_TRUE(broken.Start({checkout_ + "/scripts/run"}, Env(brokenBin), checkout_));
  EXPECT_EQ(broken.WaitExit(kExitLimit * 3), 1) << broken.Output();
  const std::string out = broken.Output();
  const size_t notice = out.find("run: the bot has stopped (status 1); the last lines of var/bot.log:\n");
  ASSERT_NE(notice, std::string::npos) << out;
  EXPECT_NE(out.find("start-up failed: no such thing\n", notice), std::string::npos) << out;
}

}  // namespace

namespace {

// The bot against a Bot API that refuses its token: one clear line and exit
// status 1 (so systemd marks the service failed), the token never printed.
TEST(StartupTokenTest, ARefusedTokenEndsTheBotWithStatusOneAndOneLine) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .setGlobal = false, .poolSize = 1});
  ASSERT_TRUE(db.Ok());
  testsupport::FakeBotApi api;  // knows only its own token: any other gets 401
  char tmpl[] = "/tmp/bot-token-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string wrongToken = "999:wrong-token-secret";
  std::vector<std::string> env = {
      "TG_TOKEN=" + wrongToken,
      "TG_API_URL=" + api.BaseURL(),
      "PSQL_USER=" + std::string(std::getenv("BOT_TEST_PG_USER")),
      "PSQL_PASS=",
      "PSQL_HOST=" + std::string(std::getenv("BOT_TEST_PG_HOST")) + ":" + std::getenv("BOT_TEST_PG_PORT"),
      "PSQL_NAME=" + db.Name(),
      "MONGO_USER=token-test",
      "MONGO_PASS=token-test",
      "MONGO_HOST=127.0.0.1",
      "NO_COLOR=1",
  };
  KeepSanitizerOptions(env);
  Child bot;
  ASSERT_TRUE(bot.Start({BinaryDir() + "/bot"}, env, dir, dir + "/bot.log"));
  EXPECT_EQ(bot.WaitExit(kExitLimit), 1);
  std::ifstream in(dir + "/bot.log");
  std::stringstream out;
  out << in.rdbuf();
  const std::string log = out.str();
  EXPECT_NE(log.find("the Bot API refused the token ([401] Unauthorized): check TG_TOKEN"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong-token-secret"), std::string::npos);
  EXPECT_EQ(log.find("Bot running"), std::string::npos);
  EXPECT_EQ(api.RequestCount("getUpdates"), 0u);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
