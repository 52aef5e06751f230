// The /metrics page, the /healthz verdict over real HTTP, and the notices to
// systemd through a real notification socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "tessera/ops/monitoring.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct HttpAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One request over a fresh connection, read to its end.
HttpAnswer Http(int port, const std::string& requestLine) {
  HttpAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A server that does not answer fails the test instead of hanging it.
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return answer;
  }
  const std::string request = requestLine + "\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return answer;
  }
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  const std::string head = raw.substr(0, headEnd);
  if (size_t ct = head.find("Content-Type: "); ct != std::string::npos) {
    answer.contentType = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
  }
  answer.body = raw.substr(headEnd + 4);
  return answer;
}

tessera::MetricsSources Sources() {
  tessera::MetricsSources s;
  s.updates = [] { return tessera::UpdateCounts{12, 10, 2, 3, 1}; };
  s.replies = [] { return tessera::ReplyCounts{9, 1, 4, 0, 2}; };
  s.pool = [] { return tessera::PoolCounts{7, 5, 16, 2}; };
  s.logStore = [] { return tessera::LogStoreCounts{30, 100, 6}; };
  return s;
}

TEST(MetricsTest, PageHoldsEveryNumberOfItsSources) {
  tessera::CommandTimings timings;
  const std::string page = tessera::RenderMetrics(Sources(), timings);
  for (const char* line :
       {"tessera_updates_received_total 12\n", "tessera_updates_handled_total 10\n",
        "tessera_updates_skipped_total 2\n", "tessera_update_queue_depth 3\n", "tessera_updates_in_flight 1\n",
        "tessera_replies_sent_total 9\n", "tessera_replies_failed_total 1\n", "tessera_replies_retried_total 4\n",
        "tessera_replies_dropped_total 0\n", "tessera_replies_waiting 2\n", "tessera_postgres_pool_waits_total 7\n",
        "tessera_postgres_pool_errors_total 5\n", "tessera_postgres_pool_size 16\n", "tessera_postgres_pool_in_use 2\n",
        "tessera_logstore_buffered 30\n", "tessera_logstore_written_total 100\n", "tessera_logstore_dropped_total 6\n",
        "# TYPE tessera_replies_sent_total counter\n", "# TYPE tessera_update_queue_depth gauge\n"}) {
    EXPECT_THAT(page, HasSubstr(line));
  }
  // A source not yet connected leaves its metrics out rather than show zeros.
  EXPECT_THAT(tessera::RenderMetrics({}, timings), Not(HasSubstr("tessera_updates")));
}

TEST(MetricsTest, HandlingTimeHistogramPerCommandWord) {
  tessera::CommandTimings timings;
  timings.Observe("work", 3ms);
  timings.Observe("work", 30ms);
  timings.Observe("work", 20s);  // beyond the last bucket: +Inf only
  timings.Observe("о \"группе\"", 1ms);
  const std::string page = tessera::RenderMetrics({}, timings);
  EXPECT_THAT(page, HasSubstr("# TYPE tessera_command_duration_seconds histogram\n"));
  const struct {
    const char* line;
  } want[] = {
      {"tessera_command_duration_seconds_bucket{command=\"work\",le=\"0.0025\"} 0\n"},
      {"tessera_command_duration_seconds_bucket{command=\"work\",le=\"0.005\"} 1\n"},
      {"tessera_command_duration_seconds_bucket{command=\"work\",le=\"0.05\"} 2\n"},
      {"tessera_command_duration_seconds_bucket{command=\"work\",le=\"10\"} 2\n"},
      {"tessera_command_duration_seconds_bucket{command=\"work\",le=\"+Inf\"} 3\n"},
      {"tessera_command_duration_seconds_count{command=\"work\"} 3\n"},
      {"tessera_command_duration_seconds_sum{command=\"work\"} 20.033\n"},
      {"tessera_command_duration_seconds_bucket{command=\"о \\\"группе\\\"\",le=\"0.001\"} 1\n"},
  };
  for (const auto& w : want) EXPECT_THAT(page, HasSubstr(w.line));
}

TEST(HealthTest, VerdictFromThePollerAndTheDatabase) {
  const auto t0 = std::chrono::steady_clock::now();
  tessera::PollHealth never;
  tessera::PollHealth recent;
  recent.Record(true, t0);
  recent.Record(false, t0 + 50s);  // a failure does not erase the last success
  tessera::PollHealth holding;     // an idle start: the first long poll is out
  holding.Started(t0);
  tessera::PollHealth heldAfterFailure;  // a poll after a failed one proves nothing yet
  heldAfterFailure.Started(t0);
  heldAfterFailure.Record(false, t0 + 1s);
  heldAfterFailure.Started(t0 + 2s);
  tessera::PollHealth heldAfterSuccess;
  heldAfterSuccess.Record(true, t0);
  heldAfterSuccess.Started(t0 + 50s);
  const tessera::DatabaseHealth dbUnchecked([] { return utils::Ok(); }, 2000ms, [t0] { return t0; });
  tessera::DatabaseHealth dbDown(
      [] { return utils::Status(utils::Error("connection refused\nIs the server running?")); }, 2000ms,
      [t0] { return t0; });
  dbDown.CheckOnce();
  const struct {
    std::string name;
    const tessera::PollHealth* poll;
    const tessera::DatabaseHealth* db;
    std::chrono::steady_clock::time_point now;
    bool ok;
    std::string reason;
  } cases[] = {
      {"no poll yet", &never, &dbUnchecked, t0, false, "no getUpdates has succeeded yet"},
      {"recent poll, database not checked yet", &recent, &dbUnchecked, t0 + 60s, true, "ok"},
      {"recent poll, no database check", &recent, nullptr, t0 + 60s, true, "ok"},
      {"poll too old", &recent, &dbUnchecked, t0 + 61s, false,
       "the last successful getUpdates was 61 s ago (limit 60 s)"},
      {"database down", &recent, &dbDown, t0 + 1s, false,
       "PostgreSQL does not answer: connection refused Is the server running?"},
      {"first long poll held", &holding, nullptr, t0 + 30s, true, "ok"},
      {"first long poll held beyond the limit", &holding, nullptr, t0 + 61s, false, "no getUpdates has succeeded yet"},
      {"held after a failure", &heldAfterFailure, nullptr, t0 + 3s, false, "no getUpdates has succeeded yet"},
      {"held after a success", &heldAfterSuccess, nullptr, t0 + 100s, true, "ok"},
      {"held after a success, beyond the limit", &heldAfterSuccess, nullptr, t0 + 111s, false,
       "the last successful getUpdates was 111 s ago (limit 60 s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tessera::HealthReport r = tessera::CheckHealth(*c.poll, 60s, c.db, c.now);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(HealthTest, DatabaseKeepsTheOutcomeOfItsLastCheck) {
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> up{false};
  tessera::DatabaseHealth db(
      [&up] { return up ? utils::Ok() : utils::Status(utils::Error("server closed the connection")); }, 2000ms,
      [t0] { return t0; });
  db.CheckOnce();
  EXPECT_EQ(db.Problem(t0), "PostgreSQL does not answer: server closed the connection");
  up = true;  // the outcome changes only with the next check
  EXPECT_EQ(db.Problem(t0), "PostgreSQL does not answer: server closed the connection");
  db.CheckOnce();
  EXPECT_EQ(db.Problem(t0), std::nullopt);
}

// A check that blocks until the test lets it return, as a query to a
// database whose packets are dropped does; it starts at the fake time.
class BlockingCheck {
 public:
  utils::Status operator()() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return utils::Error("server closed the connection");
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;        // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

TEST(MetricsServerTest, HealthAnswersAtOnceWhileTheDatabaseCheckHangs) {
  auto check = std::make_shared<BlockingCheck>();
  std::atomic<int64_t> nowNs{std::chrono::steady_clock::now().time_since_epoch().count()};
  tessera::MonitoringConfig config;
  config.metricsAddr = "127.0.0.1:0";
  config.database = [check] { return (*check)(); };
  config.databaseDeadline = 2000ms;
  config.clock = [&nowNs] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nowNs.load())); };
  auto [m, err] = tessera::Monitoring::Start(std::move(config));
  ASSERT_FALSE(err) << err->Message();
  struct ReleaseAtEnd {
    std::shared_ptr<BlockingCheck> c;
    ~ReleaseAtEnd() { c->Release(); }
  } releaseAtEnd{check};
  check->WaitEntered();

  // Idle start: the first long poll is out and nothing has returned yet.
  m->OnPollStarted();
  HttpAnswer health = Http(m->Port(), "GET /healthz HTTP/1.1");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  // The check has not returned within its deadline: the database counts as silent.
  nowNs += std::chrono::nanoseconds(2001ms).count();
  health = Http(m->Port(), "GET /healthz HTTP/1.1");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "PostgreSQL does not answer: no answer within 2000 ms\n");
}

TEST(MetricsServerTest, ServesMetricsAndHealthOverHttp) {
  tessera::MonitoringConfig config;
  config.metricsAddr = "127.0.0.1:0";
  config.sources = Sources();
  config.database = [] { return utils::Ok(); };
  auto [m, err] = tessera::Monitoring::Start(std::move(config));
  ASSERT_FALSE(err) << err->Message();
  const int port = m->Port();
  ASSERT_GT(port, 0);

  HttpAnswer health = Http(port, "GET /healthz HTTP/1.1");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "no getUpdates has succeeded yet\n");

  m->OnPoll(true);
  m->OnCommand("work", 2ms);
  health = Http(port, "GET /healthz HTTP/1.1");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  const HttpAnswer metrics = Http(port, "GET /metrics HTTP/1.1");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.contentType, HasSubstr("text/plain; version=0.0.4"));
  EXPECT_THAT(metrics.body, HasSubstr("tessera_updates_received_total 12\n"));
  EXPECT_THAT(metrics.body, HasSubstr("tessera_command_duration_seconds_count{command=\"work\"} 1\n"));

  EXPECT_EQ(Http(port, "GET /other HTTP/1.1").status, 404);
  EXPECT_NE(Http(port, "POST /metrics HTTP/1.1").status, 200);
}

TEST(MetricsServerTest, AddressesItCannotUseAreErrors) {
  auto [first, err] = tessera::MetricsServer::Start("127.0.0.1:0", {});
  ASSERT_FALSE(err);
  for (const std::string& addr :
       {std::string("9100"), std::string("localhost:"), std::string("::1:9100"), std::string("127.0.0.1:70000"),
        std::string("127.0.0.1:x"), "127.0.0.1:" + std::to_string(first->Port())}) {
    SCOPED_TRACE(addr);
    auto [server, startErr] = tessera::MetricsServer::Start(addr, {});
    EXPECT_TRUE(startErr);
    EXPECT_EQ(server, nullptr);
  }
  std::string host;
  int port = 0;
  ASSERT_TRUE(tessera::SplitHostPort("[::1]:9100", &host, &port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 9100);
}

TEST(MetricsServerTest, NoServerWithoutAnAddress) {
  auto [m, err] = tessera::Monitoring::Start({});
  ASSERT_FALSE(err);
  EXPECT_EQ(m->Port(), 0);
}

// A datagram socket standing in for systemd's NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    char tmpl[] = "/tmp/bot-notify.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool Ok() const { return ok_; }
  const std::string& Path() const { return path_; }
  // Every notice that has arrived so far.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    char buf[512];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(SystemdNotifyTest, ReadyOnceOnTheFirstSuccessWatchdogFromEveryPoll) {
  NotifySocket sock;
  ASSERT_TRUE(sock.Ok());
  testsupport::EnvGuard env;
  env.Set("NOTIFY_SOCKET", sock.Path());
  tessera::SystemdPollNotifier notifier;
  const auto t0 = std::chrono::steady_clock::now();
  notifier.OnPoll(false, t0);          // start-up not done: the loop is alive, not ready
  notifier.OnPoll(true, t0 + 2s);      // ready
  notifier.OnPoll(true, t0 + 2100ms);  // within the watchdog's interval: nothing
  notifier.OnPoll(true, t0 + 4s);
  EXPECT_EQ(sock.Received(), (std::vector<std::string>{"WATCHDOG=1", "READY=1", "WATCHDOG=1", "WATCHDOG=1"}));
  tessera::NotifySystemd("STOPPING=1");
  EXPECT_EQ(sock.Received(), std::vector<std::string>{"STOPPING=1"});

  env.Set("NOTIFY_SOCKET", std::nullopt);  // not under systemd: nothing is sent, nothing fails
  notifier.OnPoll(true, t0 + 10s);
  EXPECT_TRUE(sock.Received().empty());
}

}  // namespace
