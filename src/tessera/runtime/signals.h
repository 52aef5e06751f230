// SIGINT and SIGTERM while the bot runs: the handler only writes a byte to a
// pipe; a watcher thread reads it and calls the first callback at the first
// signal, the second at the next one.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace tessera {

class SignalWatch {
 public:
  SignalWatch(std::function<void()> first, std::function<void()> second);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::thread watcher_;
};

}  // namespace tessera
