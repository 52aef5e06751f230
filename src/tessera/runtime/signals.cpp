// The self-pipe of the stop and reopen signals and its watcher thread.
#include "tessera/runtime/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tessera {
namespace {

// Write end of the self-pipe of the running bot's signal watch; -1 when none.
std::atomic<int> signalPipe{-1};

// What the handlers write to the self-pipe, and what ends the watcher.
constexpr char kStopByte = 'S';
constexpr char kReopenByte = 'H';
constexpr char kQuitByte = 'Q';

void WriteSignalByte(char c) {
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  }
  errno = saved;
}

void OnStopSignal(int) { WriteSignalByte(kStopByte); }

void OnReopenSignal(int) { WriteSignalByte(kReopenByte); }

}  // namespace

SignalWatch::SignalWatch(std::function<void()> first, std::function<void()> second, std::function<void()> reopen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  int expected = -1;
  if (!signalPipe.compare_exchange_strong(expected, fds[1])) {
    // Another bot of this process already watches the signals.
    close(fds[0]);
    close(fds[1]);
    return;
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &oldInt_);
  sigaction(SIGTERM, &action, &oldTerm_);
  struct sigaction hup = action;
  hup.sa_handler = &OnReopenSignal;
  sigaction(SIGHUP, &hup, &oldHup_);
  watcher_ = std::thread([this, first = std::move(first), second = std::move(second), reopen = std::move(reopen)] {
    int signals = 0;
    for (;;) {
      char c = 0;
      ssize_t n = read(readFd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kQuitByte) return;
      if (c == kReopenByte) {
        if (reopen) reopen();
        continue;
      }
      if (++signals == 1) {
        first();
      } else {
        second();
      }
    }
  });
}

SignalWatch::~SignalWatch() {
  if (writeFd_ < 0) return;
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  sigaction(SIGHUP, &oldHup_, nullptr);
  signalPipe.store(-1);
  const char c = kQuitByte;
  [[maybe_unused]] ssize_t n = write(writeFd_, &c, 1);
  watcher_.join();
  close(readFd_);
  close(writeFd_);
}

}  // namespace tessera
