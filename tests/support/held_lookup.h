// A handled-marks look-up for tests: the even ids count as handled. It records
// every call (the ids it got, the thread that ran it), can hold its next call
// until released (so callers pile up behind it), can fail a chosen call (by
// answering none, or by throwing), and notes whether two calls ever overlapped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

class HeldLookup {
 public:
  enum class Failure { kNone, kEmpty, kThrow };

  // The callable handed to the code under test; it refers to this object.
  std::function<std::vector<int64_t>(const std::vector<int64_t>&)> Fn() {
    return [this](const std::vector<int64_t>& ids) { return Call(ids); };
  }

  // The next call waits in the look-up until Release.
  void HoldNext() {
    std::lock_guard lock(mu_);
    holdNext_ = true;
  }
  // Waits (bounded) until a call is held; false if none came.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Call number n (from 0) fails as asked.
  void FailCall(size_t n, Failure how) {
    std::lock_guard lock(mu_);
    failCall_ = n;
    failure_ = how;
  }
  // Slows every call down, so that callers pile up.
  void Delay(std::chrono::microseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }

  std::vector<std::vector<int64_t>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  bool Overlapped() const {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

 private:
  std::vector<int64_t> Call(const std::vector<int64_t>& ids) {
    std::unique_lock lock(mu_);
    if (running_) overlapped_ = true;
    running_ = true;
    const size_t n = calls_.size();
    calls_.push_back(ids);
    threads_.push_back(std::this_thread::get_id());
    if (holdNext_) {
      holdNext_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    }
    const std::chrono::microseconds delay = delay_;
    lock.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    lock.lock();
    running_ = false;
    if (n == failCall_ && failure_ == Failure::kThrow) throw std::runtime_error("the store is down");
    if (n == failCall_ && failure_ == Failure::kEmpty) return {};
    std::vector<int64_t> handled;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      if (*it % 2 == 0) handled.push_back(*it);  // backwards: callers must not rely on the order
    }
    return handled;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool holdNext_ = false;
  bool held_ = false;
  bool running_ = false;
  bool overlapped_ = false;
  size_t failCall_ = static_cast<size_t>(-1);
  Failure failure_ = Failure::kNone;
  std::chrono::microseconds delay_{0};
  std::vector<std::vector<int64_t>> calls_;
  std::vector<std::thread::id> threads_;
};

// Waits (bounded, a guard against a hang rather than a timing check) until pred holds.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
