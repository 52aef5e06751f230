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

// Tests the metrics page, the health verdict and the systemd notices, first on the objects
// themselves and then through real sockets. Histogram, health and notifier tests pass in durations
// or time points, so limits are checked to the second without waiting. The HTTP tests start a
// server on a port the system picks, drive it through its poll and command hooks, and read the
// result with a small blocking client that reports status 0 when it gets no usable answer.
// Blocking pieces and sockets are cleaned up by destructors, so the order of declarations in a
// test matters.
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
  // "Connection: close" is what ends the read loop below: the server closes after its answer, and
  // read then returns 0. The empty Content-Length lets the same text serve for a POST without a
  // body.
  const std::string request = requestLine + "\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // A short write counts as a failure too, since the server would otherwise wait for the rest of a
  // request that never comes.
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return answer;
  }
  std::string raw;
  char buf[4096];
  // The loop ends on a close (0) as well as on an error or the receive timeout (-1); whatever
  // arrived until then is still parsed.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  const size_t headEnd = raw.find("\r\n\r\n");
  // rfind with position 0 tests for a prefix only. "HTTP/1.1 " is 9 characters long, so in
  // "HTTP/1.1 503 ..." the status is the three characters from index 9.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  const std::string head = raw.substr(0, headEnd);
  if (size_t ct = head.find("Content-Type: "); ct != std::string::npos) {
    // 14 is the length of "Content-Type: ". If this header is the last one, head has no further
    // line end, find gives npos, and the huge length that results is cut by substr to the end of
    // head.
    answer.contentType = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
  }
  answer.body = raw.substr(headEnd + 4);
  return answer;
}

// The registry is given callbacks and not values: the page is rendered, the atomics are changed
// behind its back, and the next rendering must show the new numbers.
TEST(MetricsTest, NumbersAreReadFromTheirOwnersAtEveryScrape) {
  tessera::MetricsRegistry registry;
  std::atomic<uint64_t> received{12};
  std::atomic<uint64_t> depth{3};
  registry.AddCounter("tessera_updates_received_total", "Updates received from getUpdates.",
                      [&received] { return static_cast<double>(received.load()); });
  registry.AddGauge("tessera_update_queue_depth", "Updates waiting in the update queue.",
                    [&depth] { return static_cast<double>(depth.load()); });
  const std::string page = registry.Render();
  EXPECT_THAT(page, HasSubstr("# HELP tessera_updates_received_total Updates received from getUpdates.\n"
                              "# TYPE tessera_updates_received_total counter\n"
                              "tessera_updates_received_total 12\n"));
  EXPECT_THAT(page, HasSubstr("# HELP tessera_update_queue_depth Updates waiting in the update queue.\n"
                              "# TYPE tessera_update_queue_depth gauge\n"
                              "tessera_update_queue_depth 3\n"));
  // Beyond the range of a signed 32-bit integer, and long enough that default stream formatting of
  // a double would give 4e+09; the page must print all ten digits.
  received = 4000000000;
  depth = 0;
  EXPECT_THAT(registry.Render(), HasSubstr("tessera_updates_received_total 4000000000\n"));
  EXPECT_THAT(registry.Render(), HasSubstr("tessera_update_queue_depth 0\n"));
}

TEST(MetricsTest, HandlingTimeHistogramPerCommandWord) {
  tessera::MetricsRegistry registry;
  tessera::CommandTimings timings(registry);
  // Registered and still unobserved: the family is there without series.
  EXPECT_THAT(registry.Render(), HasSubstr("# TYPE tessera_command_duration_seconds histogram\n"));
  timings.Observe("work", 3ms);
  timings.Observe("work", 30ms);
  timings.Observe("work", 20s);  // beyond the last bucket: +Inf only
  // The quotes must come out escaped in the label. The time equals the 0.001 bound exactly, so it
  // also shows that a bucket includes its upper bound.
  timings.Observe("о \"группе\"", 1ms);
  const std::string page = registry.Render();
  EXPECT_THAT(page, HasSubstr("# HELP tessera_command_duration_seconds Time from the start of a command to its end, "
                              "per command word.\n# TYPE tessera_command_duration_seconds histogram\n"));
  // Buckets are cumulative: 3 ms is over 0.0025 and first counted at 0.005, 30 ms joins it by
  // 0.05, and the 20 s one appears only at +Inf, which therefore equals the count of 3. The sum is
  // in seconds: 0.003 + 0.030 + 20 = 20.033.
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

TEST(MetricsTest, CommandWordsBeyondTheBoundShareOneSeries) {
  tessera::MetricsRegistry registry;
  tessera::CommandTimings timings(registry);
  // Five more distinct words than there are series: w0 up to the bound get their own in order of
  // arrival, and the last five are counted together under "other".
  for (size_t i = 0; i < tessera::kMaxCommandSeries + 5; ++i) timings.Observe("w" + std::to_string(i), 1ms);
  timings.Observe("w0", 1ms);  // a word with a series of its own keeps it
  const std::string page = registry.Render();
  EXPECT_THAT(page, HasSubstr("tessera_command_duration_seconds_count{command=\"other\"} 5\n"));
  EXPECT_THAT(page, HasSubstr("tessera_command_duration_seconds_count{command=\"w0\"} 2\n"));
  // The first word past the bound. The closing quote in the pattern makes it match the whole label
  // and not the beginning of a longer one.
  EXPECT_THAT(page, Not(HasSubstr("command=\"w" + std::to_string(tessera::kMaxCommandSeries) + "\"")));
}

// Each case pairs a poll history with a database state and asks for the verdict at a chosen time.
// All times are offsets from t0, so nothing here sleeps.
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
  // CheckOnce is not called on this one, so it has no outcome; the cases expect that to count as
  // no problem.
  const tessera::DatabaseHealth dbUnchecked([] { return utils::Ok(); }, 2000ms, [t0] { return t0; });
  tessera::DatabaseHealth dbDown(
      [] { return utils::Status(utils::Error("connection refused\nIs the server running?")); }, 2000ms,
      [t0] { return t0; });
  // Runs the failing check once so that there is an outcome to report. Its message holds a line
  // break, which the expected reasons show as a space, keeping each reason on one line.
  dbDown.CheckOnce();
  // The 60 s limit is inclusive: 60 s passes, 61 s does not. A poll still out after a success gets
  // its own 60 s from its start: started at 50 s, it is fine at 100 s and too old at 111 s, yet
  // the reason then counts from the last success, hence "111 s ago". When both parts fail, the
  // database is named first.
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
      // Regression: with the in-flight bound reached while commands waited for
      // PostgreSQL, /healthz blamed getUpdates.
      {"database down and polls held back", &recent, &dbDown, t0 + 125s, false,
       "PostgreSQL does not answer: connection refused Is the server running?; the last successful getUpdates was "
       "125 s ago (limit 60 s)"},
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

// Problem only reports what the last CheckOnce stored, so flipping the flag has no effect until
// the check runs again; nullopt means there is nothing to report.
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
  // The arrival is announced before the wait, and the wait gives up mu_, so the test can see the
  // call has begun and later release it. released_ is not set back, so a call after Release
  // returns at once.
  utils::Status operator()() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return utils::Error("server closed the connection");
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    // Tests the counter and not just the wake-up, so a check that entered before this call is not
    // missed.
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
  // The server's clock, moved by hand. It is declared before the monitoring object because the
  // clock callback refers to it and must not outlive it.
  std::atomic<int64_t> nowNs{std::chrono::steady_clock::now().time_since_epoch().count()};
  tessera::MonitoringConfig config;
  config.metricsAddr = "127.0.0.1:0";
  config.database = [check] { return (*check)(); };
  config.databaseDeadline = 2000ms;
  config.clock = [&nowNs] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nowNs.load())); };
  auto [m, err] = tessera::Monitoring::Start(std::move(config));
  ASSERT_FALSE(err) << err->Message();
  // Declared after m and so destroyed before it: the check is let go before the monitoring object
  // is torn down, also when an assertion ends the test early.
  struct ReleaseAtEnd {
    std::shared_ptr<BlockingCheck> c;
    ~ReleaseAtEnd() { c->Release(); }
  } releaseAtEnd{check};
  // The check must have begun before the clock is moved; if it began afterwards, its deadline
  // would count from the later time and the 503 below would not come.
  check->WaitEntered();

  // Idle start: the first long poll is out and nothing has returned yet.
  m->OnPollStarted();
  HttpAnswer health = Http(m->Port(), "GET /healthz HTTP/1.1");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  // The check has not returned within its deadline: the database counts as silent.
  nowNs += std::chrono::nanoseconds(2001ms).count();
  // The clock now stands 1 ms past the 2000 ms deadline. The poll has been out for only about 2 s,
  // far from too long, so the database is the only reason in the body.
  health = Http(m->Port(), "GET /healthz HTTP/1.1");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "PostgreSQL does not answer: no answer within 2000 ms\n");
}

TEST(MetricsServerTest, ServesMetricsAndHealthOverHttp) {
  tessera::MonitoringConfig config;
  // Port 0 lets the system choose a free port, so tests running side by side do not collide;
  // Port() tells which one it was.
  config.metricsAddr = "127.0.0.1:0";
  config.database = [] { return utils::Ok(); };
  auto [m, err] = tessera::Monitoring::Start(std::move(config));
  ASSERT_FALSE(err) << err->Message();
  const int port = m->Port();
  ASSERT_GT(port, 0);
  // Added after the server has started, so the page must include metrics registered while it is
  // already listening.
  m->Metrics().AddCounter("tessera_updates_received_total", "Updates received from getUpdates.", [] { return 12.0; });

  // No poll has been reported yet. The body names only the poll, whether or not the database check
  // has run by now, as neither a good check nor a missing one is a problem.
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
  // In order: no port separator, an empty port, an IPv6 address without brackets, no host, a port
  // above 65535, a port that is no number, and a port already taken. The last needs first to stay
  // alive through the loop, since it holds that port.
  for (const std::string& addr :
       {std::string("9100"), std::string("localhost:"), std::string("::1:9100"), std::string(":9100"),
        std::string("127.0.0.1:70000"), std::string("127.0.0.1:x"), "127.0.0.1:" + std::to_string(first->Port())}) {
    SCOPED_TRACE(addr);
    auto [server, startErr] = tessera::MetricsServer::Start(addr, {});
    EXPECT_TRUE(startErr);
    EXPECT_EQ(server, nullptr);
  }
}

// An empty address means that monitoring runs without a server: Start succeeds, and port 0 shows
// that nothing listens.
TEST(MetricsServerTest, NoServerWithoutAnAddress) {
  auto [m, err] = tessera::Monitoring::Start({});
  ASSERT_FALSE(err);
  EXPECT_EQ(m->Port(), 0);
}

// A datagram socket standing in for systemd's NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    // A writable array, because mkdtemp replaces the X characters in place. The fresh directory
    // gives the socket a path of its own, so bind does not meet a file left by another run.
    char tmpl[] = "/tmp/bot-notify.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // A constructor cannot end a test with an assertion, so the result is kept and the test asks
    // Ok() before it relies on the socket.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    // Closing the socket leaves its file behind, so the whole directory goes. The error_code
    // overload reports a failed removal there instead of throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  bool Ok() const { return ok_; }
  const std::string& Path() const { return path_; }
  // Every notice that has arrived so far.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    char buf[512];
    // Each datagram is one notice, so no splitting is needed. MSG_DONTWAIT makes recv fail once
    // the queue is empty, which ends the loop; what was read is gone, so the next call returns
    // only newer notices.
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool ok_ = false;
};

// Regression: WATCHDOG=1 went out only after a poll, so a bot whose poller
// waited for room (commands waiting for their database) was killed by systemd.
TEST(SystemdNotifyTest, ReadyOnceOnTheFirstSuccessWatchdogFromEveryHeartbeat) {
  NotifySocket sock;
  ASSERT_TRUE(sock.Ok());
  testsupport::EnvGuard env;
  env.Set("NOTIFY_SOCKET", sock.Path());
  tessera::SystemdNotifier notifier;
  const auto t0 = std::chrono::steady_clock::now();
  notifier.OnHeartbeat(t0);          // the loop is alive, start-up not done: not ready
  notifier.OnPoll(false);            // a failed poll: still not ready
  notifier.OnPoll(true);             // ready
  notifier.OnPoll(true);             // once
  notifier.OnHeartbeat(t0 + 100ms);  // within the watchdog's interval: nothing
  notifier.OnHeartbeat(t0 + 2s);     // no poll between heartbeats: the watchdog is fed all the same
  notifier.OnHeartbeat(t0 + 4s);
  // Comparing the whole list also proves the silences: the failed poll, the second success and the
  // heartbeat at 100 ms add nothing. WATCHDOG=1 comes first because heartbeats do not wait for
  // readiness.
  EXPECT_EQ(sock.Received(), (std::vector<std::string>{"WATCHDOG=1", "READY=1", "WATCHDOG=1", "WATCHDOG=1"}));
  tessera::NotifySystemd("STOPPING=1");
  EXPECT_EQ(sock.Received(), std::vector<std::string>{"STOPPING=1"});

  env.Set("NOTIFY_SOCKET", std::nullopt);  // not under systemd: nothing is sent, nothing fails
  // Six seconds after the last notice, so one would be due. The notifier was built while the
  // variable was set, so staying silent requires that the variable's removal is noticed
  // afterwards.
  notifier.OnHeartbeat(t0 + 10s);
  EXPECT_TRUE(sock.Received().empty());
}

}  // namespace
