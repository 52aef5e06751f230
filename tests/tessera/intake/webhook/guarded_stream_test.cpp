// One webhook connection's stream on a loopback pair: which connections count
// as waiting for headers, and so which ones a full bound may cut.
#include "tessera/intake/webhook/guarded_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "tessera/intake/webhook/waiting_connections.h"

namespace {

using namespace std::chrono_literals;

// Both ends of a TCP connection on 127.0.0.1; closed with the pair.
struct LoopbackPair {
  LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      }
    }
    ::close(listener);
  }
  ~LoopbackPair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  int client = -1;
  int server = -1;
};

// The headers as the stream hands them out, up to their end.
std::string ReadHeaders(tessera::GuardedStream& stream) {
  std::string got;
  char buf[256];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = stream.read(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Connections on loopback whose server ends are streams counted in one
// WaitingConnections, the way the server's threads see them.
class GuardedStreamTest : public ::testing::Test {
 protected:
  // A connection whose client has sent `sent`; null (and a failure) when the
  // pair could not be made.
  std::unique_ptr<tessera::GuardedStream> Connection(tessera::WaitingConnections& waiting, const std::string& sent) {
    LoopbackPair& pair = pairs_.emplace_back();
    if (pair.server < 0) {
      ADD_FAILURE() << "no loopback connection";
      return nullptr;
    }
    if (!sent.empty() &&
        ::send(pair.client, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
      ADD_FAILURE() << "the client could not send";
      return nullptr;
    }
    tessera::StreamLimits limits;
    limits.headerDeadline = 2s;
    return std::make_unique<tessera::GuardedStream>(pair.server, limits, waiting, [] { return false; });
  }

 private:
  std::deque<LoopbackPair> pairs_;  // closed after the streams over them
};

// A post whose headers are all there when its thread looks is not counted as
// waiting: a connection that waits from the same address, past a bound of
// one, cannot cut it while its headers are read, and is not cut itself.
TEST_F(GuardedStreamTest, HeadersAlreadyHereAreNotWaitedFor) {
  tessera::WaitingConnections waiting(1, 1);
  const std::string request = "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n";
  auto posted = Connection(waiting, request);
  auto silent = Connection(waiting, "");
  ASSERT_TRUE(posted && silent);

  ASSERT_TRUE(posted->BeginRequest(1s));
  // The other connection sends nothing: it waits, counted, until its wait ends.
  EXPECT_FALSE(silent->BeginRequest(300ms));

  EXPECT_EQ(ReadHeaders(*posted), request);
  EXPECT_FALSE(posted->Broken());
  EXPECT_EQ(waiting.Cut(), 0u);
}

// One whose headers stop halfway is counted from then on, and a newer
// connection from its address at the bound cuts it.
TEST_F(GuardedStreamTest, HeadersThatStopHalfwayAreCountedAndCut) {
  tessera::WaitingConnections waiting(8, 1);
  const std::string half = "POST /hook HTTP/1.1\r\nHost: 12";
  auto crawling = Connection(waiting, half);
  auto newer = Connection(waiting, "");
  ASSERT_TRUE(crawling && newer);

  ASSERT_TRUE(crawling->BeginRequest(1s));
  // It reads what came, then waits for the rest (at most the header deadline).
  std::string got;
  std::thread reader([&] { got = ReadHeaders(*crawling); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (waiting.Count() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(waiting.Count(), 1u) << "the crawler is counted once it waits";
  // A newer connection from 127.0.0.1 at the bound cuts it.
  EXPECT_FALSE(newer->BeginRequest(100ms));
  reader.join();
  EXPECT_EQ(waiting.Cut(), 1u);
  EXPECT_EQ(got, half);
  EXPECT_TRUE(crawling->Broken());
}

}  // namespace
