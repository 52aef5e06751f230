// A bounded first-in-first-out queue between the sources of updates and one
// consumer (the dispatcher). Any number of threads may enqueue at once: the
// poller, or in webhook mode the webhook server's threads, each through
// Intake::Enter. Overflow policy: Enqueue on a full queue is refused with
// "queue full" and leaves the queue as it was.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace tessera {

template <class T>
class Queue {
 public:
  explicit Queue(uint64_t size) : size_(size) {}

  utils::Status Enqueue(T el) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (queue_.size() == size_) return utils::Error("queue full");
      queue_.push_back(std::move(el));
      // Only a consumer asleep on an empty queue needs the wake-up: a busy one
      // finds the element when it looks again.
      wake = waiting_ > 0;
    }
    if (wake) notEmpty_.notify_all();
    return utils::Ok();
  }

  // Requires a non-empty queue.
  T Dequeue() {
    std::lock_guard lock(mu_);
    T front = std::move(queue_.front());
    queue_.pop_front();
    // Drop the storage of past bursts once the queue runs dry.
    if (queue_.empty()) std::deque<T>().swap(queue_);
    return front;
  }

  // Requires a non-empty queue.
  T Peak() const {
    std::lock_guard lock(mu_);
    return queue_.front();
  }

  uint64_t Length() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  bool IsEmpty() const { return Length() == 0; }
  bool IsFull() const { return Length() == size_; }

  std::vector<T> Raw() const {
    std::lock_guard lock(mu_);
    return std::vector<T>(queue_.begin(), queue_.end());
  }

  // Blocks until an element is queued or stop is requested; true when the queue
  // holds an element. Elements still queued are reported before the stop.
  bool WaitNotEmpty(std::stop_token stop) {
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) return true;
    }
    // Registered before the lock is taken (a stop already requested runs it
    // here at once); the stop wakes the wait under the lock, so it cannot
    // fall between the check and the sleep.
    std::stop_callback wakes(stop, [this] {
      std::lock_guard stopLock(mu_);
      notEmpty_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_;
    notEmpty_.wait(lock, [&] { return !queue_.empty() || stop.stop_requested(); });
    --waiting_;
    return !queue_.empty();
  }

 private:
  const uint64_t size_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;  // signalled on an Enqueue while a consumer waits, and at the stop
  std::deque<T> queue_;               // guarded by mu_, oldest first
  int waiting_ = 0;                   // consumers asleep in WaitNotEmpty; guarded by mu_
};

template <class T>
Queue<T> CreateQueue(uint64_t size) {
  return Queue<T>(size);
}

}  // namespace tessera
