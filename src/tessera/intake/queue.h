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
#include <shared_mutex>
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
    {
      std::unique_lock lock(mu_);
      if (queue_.size() == size_) return utils::Error("queue full");
      queue_.push_back(std::move(el));
    }
    notEmpty_.notify_all();
    return utils::Ok();
  }

  // Requires a non-empty queue.
  T Dequeue() {
    std::unique_lock lock(mu_);
    T front = std::move(queue_.front());
    queue_.pop_front();
    // Drop the storage of past bursts once the queue runs dry.
    if (queue_.empty()) std::deque<T>().swap(queue_);
    return front;
  }

  // Requires a non-empty queue.
  T Peak() const {
    std::shared_lock lock(mu_);
    return queue_.front();
  }

  uint64_t Length() const {
    std::shared_lock lock(mu_);
    return queue_.size();
  }
  bool IsEmpty() const { return Length() == 0; }
  bool IsFull() const { return Length() == size_; }

  std::vector<T> Raw() const {
    std::shared_lock lock(mu_);
    return std::vector<T>(queue_.begin(), queue_.end());
  }

  // Blocks until an element is queued or stop is requested; true when the queue
  // holds an element. Elements still queued are reported before the stop.
  bool WaitNotEmpty(std::stop_token stop) {
    std::unique_lock lock(mu_);
    return notEmpty_.wait(lock, stop, [this] { return !queue_.empty(); });
  }

 private:
  const uint64_t size_;
  mutable std::shared_mutex mu_;
  std::condition_variable_any notEmpty_;  // signalled on every Enqueue
  std::deque<T> queue_;                   // guarded by mu_, oldest first
};

template <class T>
Queue<T> CreateQueue(uint64_t size) {
  return Queue<T>(size);
}

}  // namespace tessera
