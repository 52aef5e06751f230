// One thread polls the listening socket and both sockets of every connection;
// everything is non-blocking, and bytes on their way wait in a buffer per
// direction.
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace testsupport {

namespace {

// A direction stops reading while this much waits to be written.
constexpr size_t kMaxBuffered = 1 << 20;

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  NonBlocking(fd);
  return fd;
}

}  // namespace

// One direction: bytes read from `from`, waiting to be written to `to`.
struct Direction {
  TcpProxy::Flow flow = TcpProxy::Flow::kPass;
  std::string buffered;
  bool ended = false;  // `from` closed
};

struct TcpProxy::Pair {
  int client = -1;
  int server = -1;
  Direction toServer, toClient;
  bool closed = false;

  ~Pair() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

TcpProxy::TcpProxy(int targetPort) : targetPort_(targetPort) {
  if (::pipe(wake_) != 0) return;
  NonBlocking(wake_[0]);
  NonBlocking(wake_[1]);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  NonBlocking(fd);
  listen_ = fd;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  pairs_.clear();
  if (listen_ >= 0) ::close(listen_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void TcpProxy::Wake() {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
}

void TcpProxy::SetFlow(Flow flow) {
  {
    std::lock_guard lock(mu_);
    newFlow_ = flow;
    for (auto& p : pairs_) p->toServer.flow = p->toClient.flow = flow;
  }
  Wake();
}

void TcpProxy::SetFlowOfOpen(Flow toServer, Flow toClient) {
  {
    std::lock_guard lock(mu_);
    newFlow_ = Flow::kPass;
    for (auto& p : pairs_) {
      p->toServer.flow = toServer;
      p->toClient.flow = toClient;
    }
  }
  Wake();
}

void TcpProxy::CloseAll() {
  {
    std::lock_guard lock(mu_);
    pairs_.clear();
  }
  Wake();
}

bool TcpProxy::SetRefusing(bool refusing) {
  std::lock_guard lock(mu_);
  if (refusing) {
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    return true;
  }
  if (listen_ >= 0) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return false;
  }
  NonBlocking(fd);
  listen_ = fd;
  Wake();
  return true;
}

void TcpProxy::Loop() {
  std::vector<pollfd> fds;
  while (!stop_) {
    {
      std::lock_guard lock(mu_);
      fds.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listen_, POLLIN, 0});
      for (auto& p : pairs_) {
        auto events = [](const Direction& in, const Direction& out) {
          short e = 0;
          if (!in.ended && in.flow != Flow::kHold && in.buffered.size() < kMaxBuffered) e |= POLLIN;
          if (!out.buffered.empty() && out.flow == Flow::kPass) e |= POLLOUT;
          return e;
        };
        fds.push_back({p->client, events(p->toServer, p->toClient), 0});
        fds.push_back({p->server, events(p->toClient, p->toServer), 0});
      }
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;
    std::lock_guard lock(mu_);
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    // Each pair's sockets sit at 2 + 2i and 3 + 2i, in the order of pairs_
    // when the poll began; pairs only join at the end or leave below.
    for (size_t i = 0; i < pairs_.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
      Pair& p = *pairs_[i];
      // Reads what fd sent into in (bytes on their way to its peer).
      auto take = [&](int fd, short events, Direction& in) {
        if (!(events & (POLLIN | POLLHUP | POLLERR)) || in.flow == Flow::kHold || in.ended) return;
        char buf[16384];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0 && in.flow == Flow::kPass) in.buffered.append(buf, static_cast<size_t>(n));
        // A close passes only while the flow does; dropped, nobody learns of it.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) in.ended = true;
      };
      // Writes to fd what waits for it in out.
      auto give = [&](int fd, short events, Direction& out) {
        if (!(events & POLLOUT) || out.buffered.empty()) return;
        const ssize_t n = ::write(fd, out.buffered.data(), out.buffered.size());
        if (n > 0) out.buffered.erase(0, static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) p.closed = true;
      };
      const short clientEvents = fds[2 + 2 * i].revents;
      const short serverEvents = fds[3 + 2 * i].revents;
      take(p.client, clientEvents, p.toServer);
      take(p.server, serverEvents, p.toClient);
      give(p.server, serverEvents, p.toServer);
      give(p.client, clientEvents, p.toClient);
      // Bytes held until now go through once the flow passes.
      if (p.toServer.flow == Flow::kDrop) p.toServer.buffered.clear();
      if (p.toClient.flow == Flow::kDrop) p.toClient.buffered.clear();
      if ((p.toServer.ended && p.toServer.flow == Flow::kPass && p.toServer.buffered.empty()) ||
          (p.toClient.ended && p.toClient.flow == Flow::kPass && p.toClient.buffered.empty())) {
        p.closed = true;
      }
    }
    std::erase_if(pairs_, [](const std::unique_ptr<Pair>& p) { return p->closed; });
    // The listening socket may have been closed (or made again) since the poll began.
    if ((fds[1].revents & POLLIN) && listen_ >= 0 && fds[1].fd == listen_) {
      for (;;) {
        const int client = ::accept(listen_, nullptr, nullptr);
        if (client < 0) break;
        ++accepted_;
        NonBlocking(client);
        auto p = std::make_unique<Pair>();
        p->client = client;
        p->server = ConnectLoopback(targetPort_);
        p->toServer.flow = p->toClient.flow = newFlow_;
        if (p->server < 0) continue;  // the server is down: the client sees the close
        pairs_.push_back(std::move(p));
      }
    }
  }
}

}  // namespace testsupport
