// SIGINT and SIGTERM while the bot runs, and SIGHUP: the handler only writes
// a byte to a pipe; the reader calls the first callback at the first stop
// signal, the second at the next one, and reopen at every SIGHUP (log
// rotation has moved the log files away). The reader is a watcher thread of
// its own while the owner is busy (start-up, the stop), and the owner's
// thread itself while it only waits for the stop (Serve): a running bot
// keeps no thread for its signals.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

namespace tessera {

class SignalWatch {
 public:
  SignalWatch(std::function<void()> first, std::function<void()> second, std::function<void()> reopen);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // On the owner's thread: ends the watcher thread, then reads and acts on the
  // signals that come within `limit`. False at once when this watch holds no
  // signals (another bot of the process watches them): the caller waits its
  // own way.
  bool Serve(std::chrono::milliseconds limit);
  // On the owner's thread: a watcher thread reads the signals again from now
  // on. Idempotent.
  void Background();

 private:
  // Acts on the bytes read; false at the quit byte.
  bool Handle(const char* bytes, ssize_t n);

  std::function<void()> first_;
  std::function<void()> second_;
  std::function<void()> reopen_;
  int signals_ = 0;  // stop signals seen; used by one reader at a time
  int readFd_ = -1;
  int writeFd_ = -1;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  std::thread watcher_;
};

}  // namespace tessera
