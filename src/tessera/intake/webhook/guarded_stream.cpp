// Reads through a small buffer; waits with poll, each wait bounded by the
// current deadline, the read timeout and (while waiting for headers) the stop
// and, for a request's first byte, the server's call for the worker.
#include "tessera/intake/webhook/guarded_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessera {
namespace {

// A waiting connection looks at the stop this often.
constexpr std::chrono::milliseconds kStopCheck{100};
constexpr char kHeaderEnd[] = "\r\n\r\n";

void Address(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

bool PollFor(int sock, short events, std::chrono::milliseconds wait) {
  pollfd p{sock, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace

GuardedStream::GuardedStream(int sock, StreamLimits limits, WaitingConnections& waiting, std::function<bool()> stopping)
    : sock_(sock), limits_(limits), waiting_(waiting), stopping_(std::move(stopping)) {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &size) == 0) Address(addr, remote_, remotePort_);
}

GuardedStream::~GuardedStream() { LeaveWaiting(); }

void GuardedStream::LeaveWaiting() {
  if (ticket_ == 0) return;
  waiting_.Leave(ticket_);
  ticket_ = 0;
}

bool GuardedStream::BeginRequest(std::chrono::milliseconds firstByteWait, const std::function<bool()>& yield) {
  if (broken_) return false;
  inHeaders_ = true;
  terminatorMatched_ = 0;
  headerBytes_ = 0;
  const auto now = Clock::now();
  deadline_ = now + limits_.headerDeadline;
  if (pos_ < len_) return true;  // the next request came with the last one
  if (!WaitReadable(std::min(deadline_, now + firstByteWait), true, yield ? &yield : nullptr)) {
    broken_ = true;
    return false;
  }
  return true;
}

bool GuardedStream::WaitReadable(Clock::time_point until, bool stoppable, const std::function<bool()>* yield) {
  // Bytes already here are not waited for. A connection is counted as
  // waiting from the first time its headers are not all here, and stays
  // counted until they are: a post whose headers came at once is never
  // counted, so it cannot be the oldest one cut while a thread reads it.
  if (PollFor(sock_, POLLIN, std::chrono::milliseconds{0})) return true;
  if (inHeaders_ && ticket_ == 0) ticket_ = waiting_.Enter(sock_, remote_);
  const auto yieldFrom = Clock::now() + kYieldAfter;
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return false;
    if (stoppable && stopping_()) return false;
    if (yield && now >= yieldFrom && (*yield)()) return false;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (stoppable) wait = std::min(wait, kStopCheck);
    if (PollFor(sock_, POLLIN, wait)) return true;
  }
}

bool GuardedStream::Fill() {
  const auto until = std::min(deadline_, Clock::now() + limits_.readTimeout);
  for (;;) {
    if (!WaitReadable(until, inHeaders_)) return false;
    const ssize_t n = ::recv(sock_, buf_, sizeof buf_, 0);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return false;  // closed by the peer, or cut
  }
}

void GuardedStream::EndHeaders() {
  inHeaders_ = false;
  deadline_ = Clock::now() + limits_.bodyDeadline;
  LeaveWaiting();
}

bool GuardedStream::is_readable() const {
  if (pos_ < len_) return true;
  return !broken_ && PollFor(sock_, POLLIN, limits_.readTimeout);
}

bool GuardedStream::is_writable() const { return PollFor(sock_, POLLOUT, limits_.writeTimeout); }

ssize_t GuardedStream::read(char* ptr, size_t size) {
  if (broken_ || size == 0) return broken_ ? -1 : 0;
  if (Clock::now() >= deadline_ || (pos_ == len_ && !Fill())) {
    broken_ = true;
    return -1;
  }
  size_t n = std::min(size, len_ - pos_);
  if (inHeaders_) {
    // Hand out the headers up to their end only, so that the body is read
    // under the body's deadline.
    size_t i = 0;
    for (; i < n; ++i) {
      const char c = buf_[pos_ + i];
      if (c == kHeaderEnd[terminatorMatched_]) {
        ++terminatorMatched_;
      } else {
        terminatorMatched_ = c == '\r' ? 1 : 0;
      }
      if (terminatorMatched_ == 4) {
        ++i;
        break;
      }
    }
    n = i;
    headerBytes_ += n;
    if (headerBytes_ > limits_.maxHeaderBytes) {
      broken_ = true;
      return -1;
    }
    if (terminatorMatched_ == 4) EndHeaders();
  }
  std::memcpy(ptr, buf_ + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t GuardedStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  for (;;) {
    const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void GuardedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = remote_;
  port = remotePort_;
}

void GuardedStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t size = sizeof addr;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &size) == 0) Address(addr, ip, port);
}

}  // namespace tessera
