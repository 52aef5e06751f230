// The webhook server against hostile clients on loopback: a chunked body far
// past the limit, connections that crawl or idle, and valid posts that must
// still be answered while they do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessera/intake/webhook/webhook_server.h"
#include "tessera/ops/logger.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "Right-secret_123";
constexpr const char* kPath = "/tg/hook";

std::string UpdateJson(int id) {
  return R"({"update_id":)" + std::to_string(id) +
         R"(,"message":{"message_id":1,"date":1,"chat":{"id":5,"type":"private"},"text":"!работать"}})";
}

// A client socket to 127.0.0.1:port, with send and receive timeouts.
int Connect(int port, std::chrono::seconds timeout = 30s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The status of the answer read from fd; 0 when none came.
int ReadStatus(int fd) {
  std::string got;
  char buf[1024];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

// True once the server has closed fd (an end of stream or a reset).
bool ClosedByServer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// True once the server has closed one of fds within `wait`, whatever it sent before.
bool OneClosedByServerWithin(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  char buf[1024];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) continue;
    for (const pollfd& p : polled) {
      if (p.revents != 0 && ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
    }
  }
}

class WebhookHostileTest : public testing::Test {
 protected:
  void Start(tessera::WebhookServerOptions o = {}) {
    o.host = "127.0.0.1";
    o.port = 0;
    o.path = kPath;
    o.secret = kSecret;
    auto submit = [this](tessera::SharedUpdate update, std::function<void()> onFinished) -> utils::Status {
      {
        std::lock_guard lock(mu_);
        ids_.push_back(update->UpdateID);
      }
      onFinished();
      return utils::Ok();
    };
    auto [server, err] = tessera::WebhookServer::Start(o, submit, *logger_);
    ASSERT_FALSE(err) << err->Message();
    server_ = std::move(server);
  }
  std::vector<int64_t> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::string PostHeaders(const std::string& extra) const {
    return std::string("POST ") + kPath +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Telegram-Bot-Api-Secret-Token: " + kSecret +
           "\r\nContent-Type: application/json\r\n" + extra + "\r\n";
  }

  std::unique_ptr<tessera::Logger> logger_ = tessera::CreateLogger();
  std::mutex mu_;
  std::vector<int64_t> ids_;  // guarded by mu_
  std::unique_ptr<tessera::WebhookServer> server_;
};

TEST_F(WebhookHostileTest, ChunkedBodyPastTheLimitIs413AndTheRestIsNotRead) {
  Start();
  const int fd = Connect(server_->Port());
  ASSERT_GE(fd, 0);
  const int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_TRUE(SendAll(fd, PostHeaders("Transfer-Encoding: chunked\r\n")));
  // 96 MB in 64 KB chunks, sent until the server stops taking them.
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kTotal = 96u * 1024 * 1024;
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", kChunk);
    const std::string chunk = size + std::string(kChunk, 'a') + "\r\n";
    while (sent < kTotal) {
      if (!SendAll(fd, chunk)) return;
      sent += kChunk;
    }
    SendAll(fd, "0\r\n\r\n");
  });
  const int status = ReadStatus(fd);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_EQ(status, 413);
  // What the kernel's buffers hold aside, the server read about the limit and stopped.
  EXPECT_LT(sent.load(), kTotal / 2) << "the server kept reading the body";
  EXPECT_TRUE(Ids().empty());
}

// Sends one byte at a time to `count` connections, round after round, and
// opens a new connection for each one the server closes: a slowloris.
class Crawlers {
 public:
  Crawlers(int port, size_t count) : port_(port), fds_(count, -1) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Crawlers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  size_t Reopened() const { return reopened_; }

 private:
  void Run() {
    // Headers that never end.
    const std::string head = std::string("POST ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    std::vector<size_t> at(fds_.size(), 0);
    while (!stop_) {
      for (size_t i = 0; i < fds_.size() && !stop_; ++i) {
        if (fds_[i] >= 0 && ClosedByServer(fds_[i])) {
          ::close(fds_[i]);
          fds_[i] = -1;
          ++reopened_;
        }
        if (fds_[i] < 0) {
          fds_[i] = Connect(port_, 2s);
          at[i] = 0;
          if (fds_[i] < 0) continue;
        }
        const char c = at[i] < head.size() ? head[at[i]] : 'a';
        ++at[i];
        ::send(fds_[i], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  const int port_;
  std::vector<int> fds_;  // the crawler thread's own
  std::atomic<bool> stop_{false};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

TEST_F(WebhookHostileTest, ValidPostsAreAnsweredWhileHundredsOfConnectionsCrawl) {
  tessera::WebhookServerOptions o;
  o.threads = 16;
  o.waitingConnections = 8;
  o.waitingConnectionsPerRemote = 6;
  Start(o);
  Crawlers crawlers(server_->Port(), 200);
  // They crawl past their bound: the ones that waited longest are cut.
  for (int i = 0; i < 200 && crawlers.Reopened() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GT(crawlers.Reopened(), 0u) << "crawling connections are cut";
  httplib::Client client("127.0.0.1", server_->Port());
  client.set_connection_timeout(20s);
  client.set_read_timeout(20s);
  client.set_write_timeout(20s);
  httplib::Headers h{{"X-Telegram-Bot-Api-Secret-Token", kSecret}};
  std::vector<int64_t> want;
  for (int id = 1; id <= 10; ++id) {
    SCOPED_TRACE(id);
    auto res = client.Post(kPath, h, UpdateJson(id), "application/json");
    ASSERT_TRUE(res) << "no answer: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    want.push_back(id);
  }
  EXPECT_EQ(Ids(), want);
}

TEST_F(WebhookHostileTest, HeadersMustArriveWithinTheDeadline) {
  tessera::WebhookServerOptions o;
  o.headerDeadline = 300ms;
  Start(o);
  const std::string headers = PostHeaders("Content-Length: 2\r\n");
  struct Case {
    const char* name;
    bool sends;
  } cases[] = {{"sends nothing", false}, {"sends its headers a byte at a time", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(server_->Port());
    ASSERT_GE(fd, 0);
    // Sending every byte takes several seconds, far past the deadline.
    size_t at = 0;
    bool closed = false;
    while (at < headers.size() && !closed) {
      if (c.sends) ::send(fd, headers.data() + at, 1, MSG_NOSIGNAL);
      ++at;
      std::this_thread::sleep_for(50ms);
      closed = ClosedByServer(fd);
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "the connection outlived its headers' deadline";
  }
  // A post that arrives at once is not held to anything it cannot meet.
  httplib::Client client("127.0.0.1", server_->Port());
  auto res = client.Post(kPath, {{"X-Telegram-Bot-Api-Secret-Token", kSecret}}, UpdateJson(3), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace

namespace {

// Everything the server sends on fd until it closes the connection.
std::string ReadUntilClosed(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string Chunked(const std::string& body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + body + "\r\n0\r\n\r\n";
}

// Regression: with both framings the chunked body was used and the
// connection kept; with two lengths the first was used and the rest of the
// body ran as a request of its own (smuggled past a proxy reading the other).
TEST_F(WebhookHostileTest, AmbiguousFramingIs400AndClosesTheConnection) {
  Start();
  const std::string first = UpdateJson(7);
  const std::string length = std::to_string(first.size());
  const std::string next =
      PostHeaders("Content-Length: " + std::to_string(UpdateJson(8).size()) + "\r\n") + UpdateJson(8);
  struct Case {
    std::string name;
    std::string request;  // the request, with the next one pipelined after it
    int status;
    std::vector<int64_t> ran;
  };
  const std::vector<Case> cases = {
      {"plain, pipelined", PostHeaders("Content-Length: " + length + "\r\n") + first + next, 200, {7, 8}},
      {"length and chunked",
       PostHeaders("Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n") + Chunked(first) + next,
       400,
       {}},
      {"chunked and length",
       PostHeaders("Transfer-Encoding: chunked\r\nContent-Length: 4\r\n") + Chunked(first) + next,
       400,
       {}},
      {"two lengths", PostHeaders("Content-Length: 5\r\nContent-Length: " + length + "\r\n") + first + next, 400, {}},
      {"the same length twice",
       PostHeaders("Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n") + first + next,
       400,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      ids_.clear();
    }
    const int fd = Connect(server_->Port(), 10s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    if (c.status == 200) ::shutdown(fd, SHUT_WR);  // the server closes once both are answered
    const std::string got = ReadUntilClosed(fd);
    ::close(fd);
    ASSERT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << got;
    EXPECT_EQ(std::stoi(got.substr(9, 3)), c.status) << got;
    size_t answers = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++answers;
    EXPECT_EQ(answers, c.ran.empty() ? 1u : c.ran.size()) << got;
    EXPECT_EQ(Ids(), c.ran);
  }
}

// Every worker of the pool holds a connection that waits for a request,
// kept alive after a post or with its headers half sent, for far longer than
// a client waits: a post on a further connection is served all the same, and
// a waiting connection gives its worker up (it is closed).
TEST_F(WebhookHostileTest, APostIsServedWhileEveryWorkerHoldsAWaitingConnection) {
  constexpr size_t kWorkers = 2;
  struct Case {
    const char* name;
    bool keptAlive;
  } cases[] = {{"kept alive after a post", true}, {"headers half sent", false}};
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessera::WebhookServerOptions o;
    o.threads = kWorkers;
    o.keepAlive = 60s;
    o.headerDeadline = 60s;
    Start(o);
    std::vector<int> holders;
    for (size_t i = 0; i < kWorkers; ++i) {
      const int fd = Connect(server_->Port());
      ASSERT_GE(fd, 0);
      holders.push_back(fd);
      if (c.keptAlive) {
        const std::string body = UpdateJson(++id);
        ASSERT_TRUE(SendAll(fd, PostHeaders("Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
        ASSERT_EQ(ReadStatus(fd), 200);
      } else {
        ASSERT_TRUE(SendAll(fd, std::string("POST ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
      }
    }
    std::this_thread::sleep_for(200ms);  // the workers take the holders' connections; nothing to wait on
    httplib::Client client("127.0.0.1", server_->Port());
    client.set_read_timeout(10s);
    auto res = client.Post(kPath, {{"X-Telegram-Bot-Api-Secret-Token", kSecret}}, UpdateJson(++id), "application/json");
    ASSERT_TRUE(res) << "no answer: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(OneClosedByServerWithin(holders, 5s)) << "every waiting connection keeps its worker";
    for (int fd : holders) ::close(fd);
    server_->Stop();
  }
  EXPECT_EQ(Ids().back(), id);
}

}  // namespace
