// SIGINT and SIGTERM while the bot runs, and SIGHUP: the handler only writes
// a byte to a pipe; a watcher thread reads it and calls the first callback at
// the first stop signal, the second at the next one, and reopen at every
// SIGHUP (log rotation has moved the log files away).
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace tessera {

class SignalWatch {
 public:
  SignalWatch(std::function<void()> first, std::function<void()> second, std::function<void()> reopen);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  std::thread watcher_;
};

}  // namespace tessera
