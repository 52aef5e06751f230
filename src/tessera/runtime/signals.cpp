// The self-pipe of the stop and reopen signals, read by a watcher thread or by the owner's thread.
#include "tessera/runtime/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "utils/thread_name.h"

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

SignalWatch::SignalWatch(std::function<void()> first, std::function<void()> second, std::function<void()> reopen)
    : first_(std::move(first)), second_(std::move(second)), reopen_(std::move(reopen)) {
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
  Background();
}

bool SignalWatch::Handle(const char* bytes, ssize_t n) {
  for (ssize_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    if (c == kQuitByte) return false;
    if (c == kReopenByte) {
      if (reopen_) reopen_();
      continue;
    }
    if (++signals_ == 1) {
      first_();
    } else {
      second_();
    }
  }
  return true;
}

void SignalWatch::Background() {
  if (readFd_ < 0 || watcher_.joinable()) return;
  // Reads one byte at a time: the quit byte is the last this thread takes.
  watcher_ = std::thread([this] {
    utils::NameThisThread("signals");
    for (;;) {
      char c = 0;
      const ssize_t n = read(readFd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !Handle(&c, 1)) return;
    }
  });
}

bool SignalWatch::Serve(std::chrono::milliseconds limit) {
  if (readFd_ < 0) return false;
  if (watcher_.joinable()) {
    // The bytes before the quit byte are the watcher's; those after, this thread's.
    const char c = kQuitByte;
    [[maybe_unused]] ssize_t n = write(writeFd_, &c, 1);
    watcher_.join();
  }
  pollfd p{readFd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
  char bytes[64];
  const ssize_t n = read(readFd_, bytes, sizeof bytes);
  if (n > 0) Handle(bytes, n);
  return true;
}

SignalWatch::~SignalWatch() {
  if (writeFd_ < 0) return;
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
  sigaction(SIGHUP, &oldHup_, nullptr);
  signalPipe.store(-1);
  if (watcher_.joinable()) {
    const char c = kQuitByte;
    [[maybe_unused]] ssize_t n = write(writeFd_, &c, 1);
    watcher_.join();
  }
  close(readFd_);
  close(writeFd_);
}

}  // namespace tessera
