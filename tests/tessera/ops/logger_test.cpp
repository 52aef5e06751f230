/*
 * Checks the text of the logger's lines and their way to the console, then the writers, then the
 * log file. The fixture fixes the clock and sends console output to a file, so a test can log and
 * then compare exact text. Tests that end the process run their statement in a child and leave the
 * evidence in files that the parent reads afterwards. Others rotate the file while threads are
 * logging, or register a secret and look for its mask. Two table tests need no fixture: they turn
 * compiler signatures into method names and values into text.
 */
#include "tessera/ops/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/clock.h"
#include "utils/secrets.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The fixture clock's moment as the logger prints it, day first. It has to change together with
// the time and zone set in SetUp.
const std::string kStamp = "[05.03.2025 14:07:09]";

utils::TimePoint At(int hour, int minute, int second) {
  return time_point_cast<microseconds>(sys_days{year{2025} / March / 5} + hours{hour} + minutes{minute} +
                                       seconds{second});
}

// A missing file reads as an empty string, just like one with nothing in it. Binary mode keeps
// every byte, which the exact comparisons need.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One recorded writer call.
struct WriterCall {
  LogLevel level;
  std::string prefix;
  std::string traceback;
  std::vector<std::string> values;
};

// Captures calls by reference, so the vector must outlive every log call made through the logger.
// The values are turned into text at once, since m is only lent to the writer for the call.
LoggerWriter Recorder(std::vector<WriterCall>& calls) {
  return [&calls](const LogLevel& level, const std::string& prefix, const std::string& traceback,
                  const std::vector<LogValue>& m) {
    WriterCall call{level, prefix, traceback, {}};
    for (const LogValue& v : m) call.values.push_back(v.Text());
    calls.push_back(std::move(call));
  };
}

// A fixed clock at 05.03.2025 14:07:09 UTC, console lines captured in a file
// of a fresh directory, NO_COLOR unset.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    // savedTz_ stays empty when TZ was unset, so that TearDown can unset it again instead of
    // setting an empty value.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    unsetenv("NO_COLOR");
    now_ = At(14, 7, 9);
    // The hook reads now_ on each call, so a test moves time by assigning now_. It captures this,
    // which is why TearDown must remove it before the fixture is destroyed.
    utils::SetClockForTesting([this] { return now_; });

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / ("logger_test_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    consolePath_ = dir_ / "console.txt";
    // O_APPEND matters to the tests that empty the file with ftruncate between cases: each write
    // then goes to the current end. Without it the descriptor would keep its old offset, and the
    // next line would follow a run of zero bytes.
    consoleFd_ = ::open(consolePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(consoleFd_, 0);
  }

  void TearDown() override {
    utils::SetClockForTesting({});
    unsetenv("NO_COLOR");
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ::close(consoleFd_);
    fs::remove_all(dir_);
  }

  // A logger as CreateLogger makes it, writing its console lines to the
  // capture file, colour off unless a test turns it on.
  std::unique_ptr<Logger> NewLogger() {
    auto logger = CreateLogger();
    logger->ConsoleFdForTesting(consoleFd_).ColourForTesting(false);
    return logger;
  }

  std::string Console() const { return ReadFile(consolePath_); }

  utils::TimePoint now_;
  std::optional<std::string> savedTz_;
  fs::path dir_;
  fs::path consolePath_;
  int consoleFd_ = -1;
};

// The cases fit one rule: a message passes when its n is not above the threshold's, with INFO 0,
// WARN 1, ERROR 2, FATAL 3 and DEBUG 4. So a threshold of INFO drops ERROR (2 > 0), and DEBUG is
// the widest setting. A dropped message reaches neither the console, nor the writers, nor the
// file.
TEST_F(LoggerTest, ThresholdDecidesWhetherAnythingHappens) {
  struct Case {
    const LogLevel* threshold;
    const LogLevel* message;
    bool passes;
  };
  const Case cases[] = {
      {&FATAL, &DEBUG, false}, {&FATAL, &INFO, true},  {&FATAL, &WARN, true}, {&FATAL, &ERROR, true},
      {&FATAL, &FATAL, true},  {&INFO, &INFO, true},   {&INFO, &WARN, false}, {&INFO, &ERROR, false},
      {&WARN, &ERROR, false},  {&DEBUG, &DEBUG, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("threshold " + c.threshold->t + ", message " + c.message->t);
    ASSERT_EQ(ftruncate(consoleFd_, 0), 0);
    fs::path file = dir_ / "threshold.log";
    fs::remove(file);
    std::vector<WriterCall> calls;
    auto logger = NewLogger();
    logger->Level(*c.threshold).AddWriters({Recorder(calls)}).OpenFile(file.string());

    // Log takes the level as a value, which lets the table choose it. At FATAL it only writes the
    // line; the exit belongs to Fatal, or this loop would end along with the test process.
    logger->Log(*c.message, std::source_location::current(), {LogValue("x")});

    EXPECT_EQ(!Console().empty(), c.passes);
    EXPECT_EQ(calls.size(), c.passes ? 1u : 0u);
    EXPECT_EQ(!ReadFile(file).empty(), c.passes);
  }
}

TEST_F(LoggerTest, MainLoggerLine) {
  auto logger = NewLogger();
  logger->PrintTraceback(true);
  const int line = __LINE__ + 1;  // the call on the next line
  logger->Warn("ab", 5, utils::Error("cd"));
  EXPECT_EQ(Console(), "[LOG] [WARN] [logger_test.cpp:TestBody:" + std::to_string(line) + "] " + kStamp + " ab 5 cd\n");
}

// Location and time switch on and off separately. Each bracket brings its own trailing space, so a
// line without values ends in a space before the newline, even with both switched off.
TEST_F(LoggerTest, LineShapes) {
  struct Case {
    const char* name;
    bool traceback;
    bool time;
    bool withValues;
    std::string want;  // "@" stands for the location text
  };
  const Case cases[] = {
      {"no values ends with a space", true, true, false, "[LOG] [INFO] [@] " + kStamp + " \n"},
      {"time only", false, true, true, "[LOG] [INFO] " + kStamp + " a 1 true <nil>\n"},
      {"no time", true, false, true, "[LOG] [INFO] [@] a 1 true <nil>\n"},
      {"brackets off", false, false, false, "[LOG] [INFO] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ftruncate(consoleFd_, 0), 0);
    auto logger = NewLogger();
    logger->PrintTraceback(c.traceback).PrintTime(c.time);
    int line;
    if (c.withValues) {
      line = __LINE__ + 1;  // the call on the next line
      logger->Info("a", 1, true, utils::Ok());
    } else {
      line = __LINE__ + 1;  // the call on the next line
      logger->Info();
    }
    std::string want = c.want;
    if (size_t at = want.find('@'); at != std::string::npos) {
      want.replace(at, 1, "logger_test.cpp:TestBody:" + std::to_string(line));
    }
    EXPECT_EQ(Console(), want);
  }
}

TEST_F(LoggerTest, ColourWrapsTheLineByLevel) {
  struct Case {
    void (*log)(Logger&);
    const char* text;
    int code;
  };
  const Case cases[] = {
      {[](Logger& l) { l.Info("m"); }, "[LOG] [INFO] m", 37},
      {[](Logger& l) { l.Warn("m"); }, "[LOG] [WARN] m", 93},
      {[](Logger& l) { l.Error("m"); }, "[LOG] [ERROR] m", 91},
      {[](Logger& l) { l.Debug("m"); }, "[LOG] [DEBUG] m", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(ftruncate(consoleFd_, 0), 0);
    auto logger = NewLogger();
    // DEBUG has the highest n, so this threshold lets all the rows through; a lower one would drop
    // the Debug row.
    logger->Level(DEBUG).PrintTime(false).ColourForTesting(true);
    c.log(*logger);
    EXPECT_EQ(Console(), "\x1b[" + std::to_string(c.code) + "m" + c.text + "\x1b[0m\n");
  }
}

TEST_F(LoggerTest, NoColorIsReadForEveryLine) {
  auto logger = NewLogger();
  logger->PrintTime(false).ColourForTesting(true);
  setenv("NO_COLOR", "1", 1);
  logger->Warn("plain");
  unsetenv("NO_COLOR");
  setenv("NO_COLOR", "", 1);  // empty counts as unset
  logger->Warn("coloured");
  EXPECT_EQ(Console(), "[LOG] [WARN] plain\n\x1b[93m[LOG] [WARN] coloured\x1b[0m\n");
}

// The position in the table is the expected n. The threshold compares these numbers, so reordering
// the levels would change which messages pass.
TEST_F(LoggerTest, LevelConstants) {
  const LogLevel* levels[] = {&INFO, &WARN, &ERROR, &FATAL, &DEBUG};
  const char* names[] = {"info", "warn", "error", "fatal", "debug"};
  const int codes[] = {37, 93, 91, 31, 32};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(levels[i]->n, i);
    EXPECT_EQ(levels[i]->GetName(), names[i]);
    EXPECT_EQ(levels[i]->c, codes[i]);
  }
}

// With tracebacks off the console line leaves the location out, but the writers still receive it.
// Prefix replaces the default LOG in the first bracket, and writers get it as a bare word.
TEST_F(LoggerTest, RequestLoggerLineAndWriterGetLocationWithTracebackOff) {
  std::vector<WriterCall> calls;
  auto logger = NewLogger();
  logger->Level(DEBUG).Prefix("REQUESTS").AddWriters({Recorder(calls)});
  const int line = __LINE__ + 1;  // the call on the next line
  logger->Debug("GET", 200, utils::Error("boom"));

  EXPECT_EQ(Console(), "[REQUESTS] [DEBUG] " + kStamp + " GET 200 boom\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level.n, DEBUG.n);
  EXPECT_EQ(calls[0].level.t, "debug");
  EXPECT_EQ(calls[0].level.c, 32);
  EXPECT_EQ(calls[0].prefix, "REQUESTS");
  EXPECT_EQ(calls[0].traceback, "logger_test.cpp:TestBody:" + std::to_string(line));
  EXPECT_EQ(calls[0].values, (std::vector<std::string>{"GET", "200", "boom"}));
}

// Console first, then every writer in the order added, then the file line
// composed afresh (so its time is the one after the writers ran).
TEST_F(LoggerTest, ConsoleThenWritersThenFileWithFreshTime) {
  fs::path file = dir_ / "main.log";
  std::vector<std::string> order;
  auto writer = [&](std::string name) -> LoggerWriter {
    // name is captured by value, because it is a parameter of the outer lambda and is gone by the
    // time the writer runs.
    return [&, name](const LogLevel&, const std::string&, const std::string&, const std::vector<LogValue>&) {
      EXPECT_FALSE(Console().empty()) << name << " ran before the console line";
      EXPECT_TRUE(ReadFile(file).empty()) << name << " ran after the file line";
      order.push_back(name);
      // Moves the clock two seconds on, so a file line that reused the console's text would show
      // 14:07:09 instead of 14:07:11.
      now_ = At(14, 7, 11);
    };
  };
  auto logger = NewLogger();
  logger->OpenFile(file.string()).AddWriters({writer("first"), writer("second")});
  logger->AddWriters({writer("third")});
  logger->ColourForTesting(true);

  logger->Error("disk", 3);

  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(Console(), "\x1b[91m[LOG] [ERROR] " + kStamp + " disk 3\x1b[0m\n");
  EXPECT_EQ(ReadFile(file), "[LOG] [ERROR] [05.03.2025 14:07:11] disk 3\n");
}

TEST_F(LoggerTest, FileLineEqualsConsoleTextWithoutColour) {
  fs::path file = dir_ / "main.log";
  auto logger = NewLogger();
  logger->PrintTraceback(true).ColourForTesting(true).OpenFile(file.string());
  logger->Info("one");
  logger->Warn("two", 2);
  std::string console = Console();
  std::string plain;
  // Copies the text without its colour codes: an escape is skipped up to and including its closing
  // m, so the five characters of the WARN colour vanish as a whole. It relies on each escape
  // ending in m.
  for (size_t i = 0; i < console.size();) {
    if (console[i] == '\x1b') {
      i = console.find('m', i) + 1;
    } else {
      plain += console[i++];
    }
  }
  // Makes sure there was colour to strip; otherwise the comparison below would prove nothing about
  // it.
  EXPECT_NE(console, plain);
  EXPECT_EQ(ReadFile(file), plain);
}

TEST_F(LoggerTest, OpenFileCreatesDirectoriesAndAppends) {
  fs::path nested = dir_ / "a" / "b" / "c" / "main.log";
  {
    // The inner scope ends the first logger before a second one opens the same path. The older
    // line must survive, so opening appends instead of truncating.
    auto logger = NewLogger();
    logger->PrintTime(false).OpenFile(nested.string());
    logger->Info("first");
    EXPECT_FALSE(logger->CloseFile());
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::owner_write, fs::perms::owner_write);

  auto logger = NewLogger();
  logger->PrintTime(false).OpenFile(nested.string());
  logger->Info("second");
  EXPECT_EQ(ReadFile(nested), "[LOG] [INFO] first\n[LOG] [INFO] second\n");
}

// A Status is true when it holds an error. Closing succeeds once per opened file; with nothing
// open, before or after, it reports an error.
TEST_F(LoggerTest, CloseFileWithoutFileIsAnError) {
  auto logger = NewLogger();
  EXPECT_TRUE(logger->CloseFile());
  logger->OpenFile((dir_ / "x.log").string());
  EXPECT_FALSE(logger->CloseFile());
  EXPECT_TRUE(logger->CloseFile());
}

// Concurrent loggers never mix two lines: each one is a single write.
TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  fs::path file = dir_ / "main.log";
  auto logger = NewLogger();
  logger->Level(DEBUG).PrintTraceback(true).OpenFile(file.string());
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) logger->Info("thread", t, "line", i, std::string(200, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& text : {Console(), ReadFile(file)}) {
    std::istringstream in(text);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      ++count;
      ASSERT_TRUE(line.starts_with("[LOG] [INFO] [logger_test.cpp:")) << line;
      ASSERT_TRUE(line.ends_with(std::string(200, 'x'))) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
  }
}

// An error text that repeats the token (a proxy's description of the
// request path) loses it on the console, for the writers and in the file.
TEST_F(LoggerTest, RegisteredSecretsAreMaskedEverywhereTheLineGoes) {
  const std::string token = "123456:Zq-TOKEN_secret";
  utils::RegisterSecret(token);
  const fs::path file = dir_ / "main.log";
  std::vector<WriterCall> calls;
  auto logger = NewLogger();
  logger->PrintTime(false).OpenFile(file.string()).AddWriters({Recorder(calls)});
  logger->Error("getMe:", utils::Error("[404] Not Found: /bot" + token + "/getMe"), 7);
  // The registry is shared by the whole process, so the token must be taken out before other tests
  // log.
  utils::ClearSecretsForTesting();

  const std::string line = "[LOG] [ERROR] getMe: [404] Not Found: /bot***/getMe 7\n";
  EXPECT_EQ(Console(), line);
  EXPECT_EQ(ReadFile(file), line);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].values, (std::vector<std::string>{"getMe:", "[404] Not Found: /bot***/getMe", "7"}));
}

// requests.log holds every player's message: neither opening nor reopening
// after a rotation makes a log file others can read, whatever the umask.
TEST_F(LoggerTest, LogFilesAreCreatedWithoutAccessForOthers) {
  // With the umask at 0 the mode passed to open is applied as it is, so 0640 must come from the
  // logger itself. The umask belongs to the process, so it is put back once the reopen is done.
  const mode_t saved = ::umask(0);
  const fs::path file = dir_ / "main.log";
  auto logger = NewLogger();
  logger->OpenFile(file.string());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  fs::rename(file, dir_ / "main.log.1");
  EXPECT_FALSE(logger->ReopenFile());
  ::umask(saved);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Log rotation moves main.log away; after the reopen the next line lands in
// a new main.log, and nothing is written to the moved file any more.
TEST_F(LoggerTest, ReopenFileAfterTheFileWasMoved) {
  const fs::path file = dir_ / "main.log";
  const fs::path moved = dir_ / "main.log.1";
  auto logger = NewLogger();
  logger->PrintTime(false).OpenFile(file.string());
  logger->Info("before");
  // A rename does not touch the open descriptor, so the next line still goes to the moved file
  // until ReopenFile opens the old name again.
  fs::rename(file, moved);
  logger->Info("moved, not yet reopened");
  EXPECT_FALSE(logger->ReopenFile());
  logger->Info("after");
  EXPECT_EQ(ReadFile(moved), "[LOG] [INFO] before\n[LOG] [INFO] moved, not yet reopened\n");
  EXPECT_EQ(ReadFile(file), "[LOG] [INFO] after\n");
}

TEST_F(LoggerTest, FailedReopenKeepsTheOldFile) {
  const fs::path sub = dir_ / "logs";
  const fs::path file = sub / "main.log";
  auto logger = NewLogger();
  logger->PrintTime(false).OpenFile(file.string());
  EXPECT_TRUE(NewLogger()->ReopenFile()) << "no file to reopen";
  // The directory goes away with the open file in it: the reopen cannot create it.
  const fs::path kept = dir_ / "kept";
  // The open descriptor follows the file into kept, while the path the logger remembers no longer
  // has a parent directory. ReopenFile does not make directories as OpenFile does, so it fails,
  // and the logger goes on with the descriptor it has.
  fs::rename(sub, kept);
  const utils::Status err = logger->ReopenFile();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "reopen " + file.string() + ": No such file or directory");
  logger->Info("still written");
  EXPECT_EQ(ReadFile(kept / "main.log"), "[LOG] [INFO] still written\n");
}

// Reopens while eight threads log: every line lands whole in one of the files.
TEST_F(LoggerTest, ReopenWhileLoggingLosesAndSplitsNoLine) {
  const fs::path file = dir_ / "main.log";
  auto logger = NewLogger();
  logger->OpenFile(file.string());
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  constexpr int kRotations = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) logger->Info("thread", t, "line", i, std::string(300, 'x'));
    });
  }
  for (int r = 0; r < kRotations; ++r) {
    // Threads may still write to the renamed file until the reopen switches them over. Each round
    // needs the main.log that the previous reopen created, or there would be nothing to rename.
    fs::rename(file, dir_ / ("main.log." + std::to_string(r)));
    ASSERT_FALSE(logger->ReopenFile());
  }
  for (auto& th : threads) th.join();
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // The directory also holds console.txt, which repeats the same lines and would double the
    // count.
    if (!entry.path().filename().string().starts_with("main.log")) continue;
    std::istringstream in(ReadFile(entry.path()));
    for (std::string line; std::getline(in, line); ++count) {
      ASSERT_TRUE(line.starts_with("[LOG] [INFO] ")) << line;
      ASSERT_TRUE(line.ends_with(std::string(300, 'x'))) << line;
    }
  }
  // 8 * 300 = 2400 lines, spread over main.log and main.log.0 to main.log.19.
  EXPECT_EQ(count, kThreads * kLines);
}

using LoggerDeathTest = LoggerTest;

// The statement runs in a child process, so changes to variables there are lost to the test; the
// writer leaves its level in a file instead, and the console descriptor is inherited. Fatal goes
// through the console, the writers and the file before it exits with 1.
TEST_F(LoggerDeathTest, FatalWritesTheLineAndExitsOne) {
  fs::path file = dir_ / "main.log";
  fs::path marker = dir_ / "writer.txt";
  EXPECT_EXIT(
      {
        auto logger = NewLogger();
        logger->OpenFile(file.string())
            .AddWriters({[&](const LogLevel& l, const std::string&, const std::string&, const std::vector<LogValue>&) {
              std::ofstream(marker) << l.t;
            }});
        logger->Fatal("no", "plugin");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Console(), "[LOG] [FATAL] " + kStamp + " no plugin\n");
  EXPECT_EQ(ReadFile(file), "[LOG] [FATAL] " + kStamp + " no plugin\n");
  EXPECT_EQ(ReadFile(marker), "fatal");
}

// At threshold INFO (n 0) a FATAL message (n 3) is dropped, yet Fatal still ends the process with
// 1.
TEST_F(LoggerDeathTest, FatalBelowThresholdExitsOneSilently) {
  fs::path file = dir_ / "main.log";
  fs::path marker = dir_ / "writer.txt";
  EXPECT_EXIT(
      {
        auto logger = NewLogger();
        logger->Level(INFO).OpenFile(file.string()).AddWriters({[&](auto&&...) { std::ofstream(marker) << "called"; }});
        logger->Fatal("hidden");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_FALSE(fs::exists(marker));
}

// A plain file where a directory is needed stops the mkdir step, and a directory at the log path
// stops the open step. Both are reported as a fatal line on the console.
TEST_F(LoggerDeathTest, OpenFileFailureIsFatal) {
  std::ofstream(dir_ / "plain") << "not a directory";
  EXPECT_EXIT(NewLogger()->OpenFile((dir_ / "plain" / "sub" / "main.log").string()), ::testing::ExitedWithCode(1), "");
  std::string console = Console();
  EXPECT_TRUE(console.starts_with("[LOG] [FATAL] " + kStamp + " mkdir ")) << console;
  EXPECT_TRUE(console.ends_with(": Not a directory\n")) << console;

  ASSERT_EQ(ftruncate(consoleFd_, 0), 0);
  fs::create_directories(dir_ / "taken");
  EXPECT_EXIT(NewLogger()->OpenFile((dir_ / "taken").string()), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Console(), "[LOG] [FATAL] " + kStamp + " open " + (dir_ / "taken").string() + ": Is a directory\n");
}

// A console that refuses the line: the writers and the file never see it and
// the fatal report, failing in turn, ends the process at once.
TEST_F(LoggerDeathTest, ConsoleWriteFailureExitsOne) {
  fs::path file = dir_ / "main.log";
  fs::path marker = dir_ / "writer.txt";
  int readOnly = ::open(consolePath_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  EXPECT_EXIT(
      {
        auto logger = NewLogger();
        logger->ConsoleFdForTesting(readOnly).OpenFile(file.string()).AddWriters({[&](auto&&...) {
          std::ofstream(marker) << "called";
        }});
        logger->Info("lost");
      },
      ::testing::ExitedWithCode(1), "");
  ::close(readOnly);
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_FALSE(fs::exists(marker));
}

// A file that refuses the line: the failure is reported as a fatal line on the
// console and the writers; the report's own file write fails and ends it.
TEST_F(LoggerDeathTest, FileWriteFailureIsReportedThenExitsOne) {
  // /dev/full can be opened, but a write to it fails with "No space left on device", so OpenFile
  // succeeds and the first line fails.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  fs::path marker = dir_ / "writer.txt";
  EXPECT_EXIT(
      {
        auto logger = NewLogger();
        logger->OpenFile("/dev/full").AddWriters({[&](const LogLevel& l, auto&&...) {
          std::ofstream(marker, std::ios::app) << l.t << "\n";
        }});
        logger->Info("full");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Console(), "[LOG] [INFO] " + kStamp + " full\n[LOG] [FATAL] " + kStamp +
                           " write /dev/full: No space left on device\n");
  EXPECT_EQ(ReadFile(marker), "info\nfatal\n");
}

// Caller locations of real calls from a method, a lambda and a template.
struct Service {
  // The writer stays in the logger and refers to the local got, so the logger must not log again
  // after this returns. Writers run before Info returns, so got is filled by then.
  std::string Handle(Logger& logger) {
    std::string got;
    logger.AddWriters({[&got](const LogLevel&, const std::string&, const std::string& tb,
                              const std::vector<LogValue>&) { got = tb; }});
    logger.Info("x");
    return got;
  }
};

// Same pattern as Service::Handle, for a function template, whose signature carries a tail such as
// [with T = int] that must not reach the name.
template <class T>
std::string Templated(Logger& logger, T value) {
  std::string got;
  logger.AddWriters(
      {[&got](const LogLevel&, const std::string&, const std::string& tb, const std::vector<LogValue>&) { got = tb; }});
  logger.Info(value);
  return got;
}

TEST_F(LoggerTest, LocationOfRealCallers) {
  auto method = NewLogger();
  EXPECT_TRUE(Service().Handle(*method).starts_with("logger_test.cpp:Handle:"));

  auto templ = NewLogger();
  EXPECT_TRUE(Templated(*templ, 5).starts_with("logger_test.cpp:Templated:"));

  std::vector<WriterCall> calls;
  auto logger = NewLogger();
  logger->AddWriters({Recorder(calls)});
  int line = 0;
  auto inLambda = [&](int) {
    line = __LINE__ + 1;  // the call on the next line
    logger->Info("x");
  };
  inLambda(1);
  ASSERT_EQ(calls.size(), 1u);
  // A lambda has no name of its own, so it is given as the enclosing function's name plus .lambda.
  EXPECT_EQ(calls[0].traceback, "logger_test.cpp:TestBody.lambda:" + std::to_string(line));
}

// The name is what is left once return type, qualifiers, parameters, const and the [with ...] tail
// are gone. Each level of lambda adds .lambda, so a lambda inside a lambda in X gives
// X.lambda.lambda. The harder rows have brackets that belong to the name, as in operator< and
// operator(), or that wrap it, as in a function returning a function pointer. An empty signature
// gives unknown.
TEST(MethodNameFromSignature, GccSignatures) {
  struct Case {
    const char* signature;
    const char* want;
  };
  const Case cases[] = {
      {"void plugins::economy::work(const tessera::MsgContext&, const tessera::DatabaseContext&)", "work"},
      {"tessera::Bot::Run()", "Run"},
      {"void tessera::Bot::Run()", "Run"},
      {"virtual void LoggerTest_Format_Test::TestBody()", "TestBody"},
      {"static void plugins::A::s()", "s"},
      {"plugins::A::A()", "A"},
      {"plugins::A::~A()", "~A"},
      {"void plugins::A::cv() const &&", "cv"},
      {"void plugins::{anonymous}::anon()", "anon"},
      {"int main()", "main"},
      {"std::vector<T> plugins::tmpl(T) [with T = int]", "tmpl"},
      {"void plugins::A::tm(U) [with U = double]", "tm"},
      {"void plugins::B<T>::m() [with T = std::vector<int, std::allocator<int> >]", "m"},
      {"std::map<int, std::function<void(int)> > ns::f<std::pair<int, int> >(std::function<void()>)", "f"},
      {"bool plugins::A::operator==(const plugins::A&) const", "operator=="},
      {"void plugins::A::operator()() const", "operator()"},
      {"plugins::A::operator int() const", "operator int"},
      {"plugins::A& plugins::A::operator<<(int)", "operator<<"},
      {"bool plugins::A::operator<(const plugins::A&) const", "operator<"},
      {"void (* plugins::fp(int))(int)", "fp"},
      {"plugins::X(const Ctx&)::<lambda(int)>", "X.lambda"},
      {"plugins::X(const Ctx&)::<lambda(int)>::<lambda()>", "X.lambda.lambda"},
      {"plugins::X()::<lambda(auto:11)> [with auto:11 = int]", "X.lambda"},
      {"plugins::A::m() const::<lambda()>", "m.lambda"},
      {"<lambda()>", "lambda"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MethodNameFromSignature(c.signature), c.want) << c.signature;
  }
}

// Doubles print with the fewest digits that give the same value back, so 0.1 + 0.2 shows
// 0.30000000000000004. In these rows 123456 and 0.0001 stay plain, while 1000000 becomes 1e+06 and
// 0.00001 becomes 1e-05. An empty Status, nullptr and a null C string give <nil>, and infinity is
// written with its sign, plus included.
TEST(LogValue, DefaultTextForms) {
  struct Case {
    LogValue value;
    const char* want;
  };
  const char* absent = nullptr;
  const Case cases[] = {
      {LogValue("text"), "text"},
      {LogValue(std::string("s")), "s"},
      {LogValue(absent), "<nil>"},
      {LogValue(-42), "-42"},
      {LogValue(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {LogValue(true), "true"},
      {LogValue(utils::Error("record not found")), "record not found"},
      {LogValue(utils::Ok()), "<nil>"},
      {LogValue(nullptr), "<nil>"},
      {LogValue(1.5), "1.5"},
      {LogValue(2.0), "2"},
      {LogValue(-0.0), "-0"},
      {LogValue(0.1 + 0.2), "0.30000000000000004"},
      {LogValue(123456.0), "123456"},
      {LogValue(1e6), "1e+06"},
      {LogValue(1234567.0), "1.234567e+06"},
      {LogValue(1e21), "1e+21"},
      {LogValue(1e100), "1e+100"},
      {LogValue(0.0001), "0.0001"},
      {LogValue(0.00001), "1e-05"},
      {LogValue(-2.5e-7), "-2.5e-07"},
      {LogValue(std::numeric_limits<double>::infinity()), "+Inf"},
      {LogValue(-std::numeric_limits<double>::infinity()), "-Inf"},
      {LogValue(std::nan("")), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.Text(), c.want);
}

}  // namespace
}  // namespace tessera
