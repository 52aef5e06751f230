// One webhook connection's stream on a loopback pair: which connections count
// as waiting for headers, and so which ones a full bound may cut.
#include "tessera/intake/webhook/guarded_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

tessera::StreamLimits Limits() {
  tessera::StreamLimits limits;
  limits.headerDeadline = 2s;
  return limits;
}

// A post whose headers are all there when its thread looks is not counted as
// waiting: a connection that waits from the same address, past a bound of
// one, cannot cut it while its headers are read, and is not cut itself.
TEST(GuardedStreamTest, HeadersAlreadyHereAreNotWaitedFor) {
  tessera::WaitingConnections waiting(1, 1);
  const auto notStopping = [] { return false; };
  LoopbackPair post, idle;
  ASSERT_GE(post.server, 0);
  ASSERT_GE(idle.server, 0);
  const std::string request = "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n";
  ASSERT_EQ(::send(post.client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  tessera::GuardedStream posted(post.server, Limits(), waiting, notStopping);
  ASSERT_TRUE(posted.BeginRequest(1s));
  // The other connection sends nothing: it waits, counted, until its wait ends.
  tessera::GuardedStream silent(idle.server, Limits(), waiting, notStopping);
  std::thread waiter([&] { EXPECT_FALSE(silent.BeginRequest(300ms)); });
  waiter.join();

  EXPECT_EQ(ReadHeaders(posted), request);
  EXPECT_FALSE(posted.Broken());
  EXPECT_EQ(waiting.Cut(), 0u);
}

// One whose headers stop halfway is counted from then on, and a newer
// connection from its address at the bound cuts it.
TEST(GuardedStreamTest, HeadersThatStopHalfwayAreCountedAndCut) {
  tessera::WaitingConnections waiting(8, 1);
  const auto notStopping = [] { return false; };
  LoopbackPair crawl, next;
  ASSERT_GE(crawl.server, 0);
  ASSERT_GE(next.server, 0);
  const std::string half = "POST /hook HTTP/1.1\r\nHost: 12";
  ASSERT_EQ(::send(crawl.client, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));

  tessera::GuardedStream crawling(crawl.server, Limits(), waiting, notStopping);
  ASSERT_TRUE(crawling.BeginRequest(1s));
  std::string got;
  std::thread reader([&] { got = ReadHeaders(crawling); });
  // Once the crawler waits for the rest, a newer connection from 127.0.0.1 cuts it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (waiting.Count() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(waiting.Count(), 1u) << "the crawler is counted once it waits";
  tessera::GuardedStream newer(next.server, Limits(), waiting, notStopping);
  EXPECT_FALSE(newer.BeginRequest(100ms));
  reader.join();
  EXPECT_EQ(waiting.Cut(), 1u);
  EXPECT_EQ(got, half);
  EXPECT_TRUE(crawling.Broken());
}

}  // namespace
