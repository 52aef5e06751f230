// One webhook connection as the HTTP library reads and writes it, held to
// deadlines the library's per-read timeout cannot give: a request's headers
// must be in within a deadline from the moment the connection starts waiting
// for them, and its body within another from the end of the headers, however
// slowly the bytes trickle in. While it waits for headers the connection is
// counted in WaitingConnections, which may cut it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tessera/intake/webhook/waiting_connections.h"

namespace tessera {

// A connection waiting for a request gives its worker up only after this
// long: a client sends its next request on a kept-alive connection at once
// or after a pause, and one closed in the pause is closed while idle.
inline constexpr std::chrono::milliseconds kYieldAfter{100};

struct StreamLimits {
  std::chrono::milliseconds readTimeout{10000};     // longest wait for any byte
  std::chrono::milliseconds writeTimeout{5000};     // longest wait to write any byte
  std::chrono::milliseconds headerDeadline{10000};  // a request's headers, from the start of the wait
  std::chrono::milliseconds bodyDeadline{30000};    // its body, from the end of its headers
  size_t maxHeaderBytes = 64 * 1024;                // request line and headers together
};

class GuardedStream : public httplib::Stream {
 public:
  // `stopping` is asked while waiting for headers: a stopping server does not
  // wait for requests that have not arrived.
  GuardedStream(int sock, StreamLimits limits, WaitingConnections& waiting, std::function<bool()> stopping);
  ~GuardedStream() override;
  GuardedStream(const GuardedStream&) = delete;
  GuardedStream& operator=(const GuardedStream&) = delete;

  // Starts waiting for the next request; true once its first byte is here,
  // false when none came within `firstByteWait` (or the header deadline, or
  // the connection was cut, or the server stops). `yield`, when given, is
  // asked while the first byte is awaited, from kYieldAfter into the wait on
  // (a client may send at once on a connection kept alive): true gives the
  // wait up (the server wants the worker for a connection that has a request).
  bool BeginRequest(std::chrono::milliseconds firstByteWait, const std::function<bool()>& yield = {});
  // A limit ended the connection (a deadline, the header size, a cut) or the
  // peer closed it: nothing more may be read from it.
  bool Broken() const { return broken_; }
  // Stops counting the connection as waiting (before it is closed).
  void LeaveWaiting();
  const std::string& Remote() const { return remote_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Waits for readable bytes until the deadline (or a read timeout); false when none came.
  bool WaitReadable(Clock::time_point until, bool stoppable, const std::function<bool()>* yield = nullptr);
  bool Fill();
  void EndHeaders();

  const int sock_;
  const StreamLimits limits_;
  WaitingConnections& waiting_;
  const std::function<bool()> stopping_;
  std::string remote_;
  int remotePort_ = 0;

  bool inHeaders_ = false;
  uint64_t ticket_ = 0;        // in waiting_ while non-zero
  int terminatorMatched_ = 0;  // how much of "\r\n\r\n" the last bytes handed out end with
  size_t headerBytes_ = 0;
  Clock::time_point deadline_{};
  bool broken_ = false;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace tessera
