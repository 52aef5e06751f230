// A TCP proxy on 127.0.0.1 in front of a server on 127.0.0.1, whose traffic a
// test passes, drops or holds: what a failed-over address or a middlebox does
// to a client whose sockets stay open.
//   kPass  bytes go through both ways; a side that closes closes the other.
//   kDrop  bytes are read and thrown away; no side learns anything, not even
//          that the other closed.
//   kHold  bytes are not read at all, so the sender's buffers fill up; they
//          go through once the flow passes again.
// CloseAll cuts every open connection (a server that went away), and
// SetRefusing closes the listening socket (connects are refused) or opens it
// again on the same port.
//
//   testsupport::TcpProxy proxy(5432);
//   ASSERT_TRUE(proxy.Ok());
//   ... connect to 127.0.0.1:proxy.Port() ...
//   proxy.SetFlow(testsupport::TcpProxy::Flow::kDrop);
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class TcpProxy {
 public:
  enum class Flow { kPass, kDrop, kHold };

  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  bool Ok() const { return listen_ >= 0; }
  int Port() const { return port_; }

  // Both directions of every connection, open now and opened later.
  void SetFlow(Flow flow);
  // Only the connections open now, each direction on its own; connections
  // opened later pass.
  void SetFlowOfOpen(Flow toServer, Flow toClient);
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Closes both sides of every connection open now.
  void CloseAll();
  // true: connects to Port() are refused; false: accepted again. False when
  // the port cannot be taken again.
  bool SetRefusing(bool refusing);

 private:
  struct Pair;
  void Loop();
  void Wake();

  int targetPort_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};

  std::mutex mu_;  // guards pairs_ and newFlow_
  std::vector<std::unique_ptr<Pair>> pairs_;
  Flow newFlow_ = Flow::kPass;
  std::thread thread_;
};

}  // namespace testsupport
