// build/bot as a child process with METRICS_ADDR set, against the fake Bot
// API and a real PostgreSQL database: /healthz on an idle start, the names,
// types and help of every metric on /metrics, and SIGHUP reopening main.log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "support/pg_fixture.h"
#include "tests/main/bot_process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::FakeBotApi;

// One fixture starts the bot in a temporary directory with a metrics port picked just before, and
// one test then takes that single process through its life: first long poll, one command, scrape,
// log rotation, shutdown. The stages depend on their order, because the scrape expects counters
// that stand at exactly 1 after the one pushed update, and the rotation needs a bot that is still
// running. Pages are fetched over a plain socket, and what happens inside the process is observed
// by polling either a page or a log file until a deadline. This limit bounds each such wait
// separately, not the test as a whole.
constexpr auto kLimit = 60s;

// A port on 127.0.0.1 that was free a moment ago.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel choose an unused one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // getsockname reads back the port the kernel chose. If either call fails, port stays 0, which
  // StartBot rejects.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  // The socket must be closed before the bot starts, or the bot could not bind the same port.
  close(fd);
  return port;
}

// The status line's code and the body of GET path, or {0, ""} without an answer.
std::pair<int, std::string> Get(int port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The limit applies to each read, not to the whole answer: a server that goes silent for 10
  // seconds ends the loop below, and whatever arrived until then is still parsed.
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Connection: close makes the end of the stream the end of the answer. On a connection kept
    // alive, the read loop would sit until the receive limit, since Content-Length is not looked
    // at.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // A short write counts as no answer: raw stays empty and the caller gets {0, ""}.
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      // Stops at 0 (the peer closed) as well as at -1 (an error or the receive limit). The length
      // is passed to append because buf has no terminating zero.
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  // rfind with position 0 can only match at the start, so this is a prefix test. An answer cut off
  // before the blank line after its headers is treated as none.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return {0, ""};
  // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the three characters from index 9
  // are "200". The + 4 skips the blank line's \r\n\r\n. The body is returned as received, with no
  // transfer coding undone, so comparing it with "ok\n" is byte for byte.
  return {std::stoi(raw.substr(9, 3)), raw.substr(headEnd + 4)};
}

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::FreshTempDir("bot-ops-test").string(); }
  void TearDown() override {
    // The output has to be read before the directory is removed below, as the log lies in it.
    if (HasFailure()) ADD_FAILURE() << "bot output:\n" << testsupport::ReadFile(dir_ + "/bot.log");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A failed ASSERT leaves only this function, not the test that called it, so callers must check
  // HasFatalFailure() before they use bot_ or metricsPort_.
  void StartBot(const testsupport::PgTestDatabase& db) {
    const char* host = std::getenv("BOT_TEST_PG_HOST");
    const char* port = std::getenv("BOT_TEST_PG_PORT");
    const char* user = std::getenv("BOT_TEST_PG_USER");
    // Has to come before the environment list is built: constructing a std::string from a null
    // pointer is undefined.
    ASSERT_TRUE(host && port && user) << "BOT_TEST_PG_* not set (run scripts/test)";
    metricsPort_ = FreePort();
    ASSERT_GT(metricsPort_, 0);
    ASSERT_TRUE(bot_.Start(std::string(BOT_BINARY_DIR) + "/bot",
                           {
                               "TG_TOKEN=" + api_.Token(),
                               "TG_API_URL=" + api_.BaseURL(),
                               "METRICS_ADDR=127.0.0.1:" + std::to_string(metricsPort_),
                               "PSQL_USER=" + std::string(user),
                               "PSQL_PASS=",
                               "PSQL_HOST=" + std::string(host) + ":" + port,
                               "PSQL_NAME=" + db.Name(),
                               // At start-up the passive pass, the reply store's take-over and
                               // a command may each open one; two bound what the page can show.
                               "PSQL_POOL_SIZE=2",
                               // No MongoDB: MONGO_NAME stays unset, so every insert fails at once.
                               "MONGO_USER=ops-test",
                               "MONGO_PASS=ops-test",
                               "MONGO_HOST=127.0.0.1",
                               "NO_COLOR=1",
                           },
                           dir_, dir_ + "/bot.log"));
  }

  // Waits (bounded) until the file holds the text.
  bool WaitFileHolds(const std::string& name, const std::string& text) {
    // steady_clock, so a change of the system's time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The file is opened by name and read whole on each pass, so after a rotation this sees the
      // new file under that name, not the one moved away.
      if (testsupport::ReadFile(dir_ + "/" + name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);  // a file offers no wait for a change
    }
    return false;
  }

  std::string dir_;
  // Declared before bot_, so it is constructed earlier and destroyed later: the API object
  // outlives the process object that talks to it.
  FakeBotApi api_;
  testsupport::BotProcess bot_;
  // 0 until StartBot has picked a port.
  int metricsPort_ = 0;
};

// The lines that say what each metric is: what dashboards and alert rules rely on.
std::set<std::string> HelpAndTypeLines(const std::string& page) {
  // A set, so the order in which the page lists its metrics does not matter to the comparison.
  std::set<std::string> lines;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    // Keeps "# TYPE tessera_replies_sent_total counter" and drops the sample
    // "tessera_replies_sent_total 1", whose value changes from run to run.
    if (line.starts_with("# ")) lines.insert(line);
  }
  return lines;
}

TEST_F(OperationsTest, HealthMetricsAndLogReopenOfARunningBot) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = true, .setGlobal = false, .poolSize = 1});
  ASSERT_TRUE(db.Ok());
  StartBot(db);
  if (HasFatalFailure()) return;
  // The first getUpdates shows that start-up has got as far as polling; asking for /healthz
  // earlier could find no server listening yet.
  ASSERT_TRUE(api_.WaitForRequests("getUpdates", 1, kLimit));

  // An idle start: the first long poll is held by the Bot API, which is healthy.
  EXPECT_EQ(Get(metricsPort_, "/healthz"), std::make_pair(200, std::string("ok\n")));

  // The only update of the whole test. The exact values of 1 checked further down rest on that, so
  // a second push would change them.
  api_.PushText("!помощь", 4242);
  ASSERT_TRUE(api_.WaitForRequests("sendMessage", 1, kLimit));
  // The reply is counted once its answer has come back to the bot.
  std::pair<int, std::string> answer;
  const auto until = std::chrono::steady_clock::now() + kLimit;
  // The page is fetched at least once, so answer is set even if the deadline passes. On a timeout
  // the loop fails nothing itself: the last page goes on to the checks below, which then show what
  // is missing.
  do {
    answer = Get(metricsPort_, "/metrics");
    // The newlines on both sides make it a match of a whole line: " 1\n" does not accept 12, and
    // the leading one keeps the name from matching inside a HELP or TYPE line.
    if (answer.second.find("\ntessera_updates_handled_total 1\n") != std::string::npos &&
        answer.second.find("\ntessera_replies_sent_total 1\n") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(20ms);  // the page offers no wait for a change
  } while (std::chrono::steady_clock::now() < until);
  const auto& [status, page] = answer;
  EXPECT_EQ(status, 200);
  // Equality, not inclusion: a metric that is added, removed, retyped or given other help text
  // fails here, so such a change must be made in this list too, in both its HELP and its TYPE
  // line.
  EXPECT_EQ(
      HelpAndTypeLines(page),
      (std::set<std::string>{
          "# HELP tessera_command_duration_seconds Time from the start of a command to its end, per command word.",
          "# HELP tessera_logstore_buffered Log documents waiting to be written to MongoDB.",
          "# HELP tessera_logstore_dropped_total Log documents dropped (buffer full or write failed).",
          "# HELP tessera_logstore_written_total Log documents written to MongoDB.",
          "# HELP tessera_postgres_pool_errors_total PostgreSQL connection and statement errors.",
          "# HELP tessera_postgres_pool_in_use Connections of the pool in use.",
          "# HELP tessera_postgres_pool_size Connections in the PostgreSQL pool.",
          "# HELP tessera_postgres_pool_waits_total Times a command waited for a free connection.",
          "# HELP tessera_replies_dropped_total Replies dropped without an attempt.",
          "# HELP tessera_replies_failed_total Replies that failed for good.",
          "# HELP tessera_replies_merged_messages_total Messages of several merged replies sent.",
          "# HELP tessera_replies_merged_total Replies sent inside merged messages.",
          "# HELP tessera_replies_retried_total Reply attempts made again after a failure.",
          "# HELP tessera_replies_sent_total Replies the Bot API accepted.",
          "# HELP tessera_replies_waiting Replies waiting in the outgoing queue.",
          "# HELP tessera_replies_refused_total Commands refused before any effect because the reply store was past REPLY_QUEUE_LIMIT.",
          "# HELP tessera_replies_fenced_total Stored replies left unsent here because another instance took them over.",
          "# HELP tessera_replies_lost_claims_total Replies not stored because another delivery of their update was handled first.",
          "# HELP tessera_replies_recovered_total Replies of a commit whose answer was lost, found stored later and sent.",
          "# HELP tessera_reply_store_parked_chats Chats whose replies wait in the reply store for room in the sending queue.",
          "# HELP tessera_replies_replayed_total Stored replies of an earlier run or a stopped instance sent by this one (some may arrive twice).",
          "# HELP tessera_replies_stored_total Replies stored before their update finished.",
          "# HELP tessera_reply_store_depth Replies waiting in the reply store, of every instance.",
          "# HELP tessera_reply_store_errors_total Failed writes of the reply store (tried again).",
          "# HELP tessera_reply_store_oldest_seconds How long the oldest stored reply has waited.",
          "# HELP tessera_update_queue_depth Updates waiting in the update queue.",
          "# HELP tessera_updates_handled_total Updates dispatched to the plugins.",
          "# HELP tessera_updates_in_flight Updates whose tasks are still running.",
          "# HELP tessera_updates_received_total Updates received from getUpdates.",
          "# HELP tessera_updates_skipped_total Updates received but not dispatched.",
          "# TYPE tessera_command_duration_seconds histogram",
          "# TYPE tessera_logstore_buffered gauge",
          "# TYPE tessera_logstore_dropped_total counter",
          "# TYPE tessera_logstore_written_total counter",
          "# TYPE tessera_postgres_pool_errors_total counter",
          "# TYPE tessera_postgres_pool_in_use gauge",
          "# TYPE tessera_postgres_pool_size gauge",
          "# TYPE tessera_postgres_pool_waits_total counter",
          "# TYPE tessera_replies_dropped_total counter",
          "# TYPE tessera_replies_failed_total counter",
          "# TYPE tessera_replies_merged_messages_total counter",
          "# TYPE tessera_replies_merged_total counter",
          "# TYPE tessera_replies_retried_total counter",
          "# TYPE tessera_replies_sent_total counter",
          "# TYPE tessera_replies_waiting gauge",
          "# TYPE tessera_replies_refused_total counter",
          "# TYPE tessera_replies_fenced_total counter",
          "# TYPE tessera_replies_lost_claims_total counter",
          "# TYPE tessera_replies_recovered_total counter",
          "# TYPE tessera_reply_store_parked_chats gauge",
          "# TYPE tessera_replies_replayed_total counter",
          "# TYPE tessera_replies_stored_total counter",
          "# TYPE tessera_reply_store_depth gauge",
          "# TYPE tessera_reply_store_errors_total counter",
          "# TYPE tessera_reply_store_oldest_seconds gauge",
          "# TYPE tessera_update_queue_depth gauge",
          "# TYPE tessera_updates_handled_total counter",
          "# TYPE tessera_updates_in_flight gauge",
          "# TYPE tessera_updates_received_total counter",
          "# TYPE tessera_updates_skipped_total counter",
      }));
  EXPECT_THAT(page, HasSubstr("\ntessera_updates_received_total 1\n"));
  EXPECT_THAT(page, HasSubstr("\ntessera_replies_sent_total 1\n"));
  EXPECT_THAT(page, HasSubstr("\ntessera_replies_stored_total 1\n")) << "the durable queue stored the reply";
  // The durable queue's writer may hold a connection of its own beside the command's.
  EXPECT_THAT(page, ::testing::ContainsRegex("\ntessera_postgres_pool_size [12]\n"));
  // The label holds the command word without its prefix: "!помощь" was sent, "помощь" is counted.
  EXPECT_THAT(page, HasSubstr("\ntessera_command_duration_seconds_count{command=\"помощь\"} 1\n"));
  // Histogram buckets are cumulative, so the +Inf one equals the count however long the command
  // took. A finite bucket would make the check depend on the machine's speed.
  EXPECT_THAT(page, HasSubstr("\ntessera_command_duration_seconds_bucket{command=\"помощь\",le=\"+Inf\"} 1\n"));

  // logrotate: main.log moved away, then SIGHUP; the bot writes on into a new main.log.
  std::filesystem::rename(dir_ + "/main.log", dir_ + "/main.log.1");
  // Must follow the rename. A rename does not touch an open descriptor, so until the bot handles
  // the signal its lines still go to main.log.1.
  bot_.Signal(SIGHUP);
  // The old file no longer bears this name, so finding the line under main.log means that a new
  // file was created and written to.
  EXPECT_TRUE(WaitFileHolds("main.log", "log files reopened"));

  // Sent last, as everything above needs the running process. The bot has to end within 30 seconds
  // and with exit code 0.
  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(30s), 0);
}

}  // namespace
