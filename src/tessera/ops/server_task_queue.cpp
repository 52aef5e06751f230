// A fixed set of workers taking jobs from a bounded queue.
#include "tessera/ops/server_task_queue.h"

namespace tessera {

// Runs jobs on worker threads in the order they came: enqueue fills jobs_, Work empties it, and
// shutdown lets the workers drain it before it joins them. One mutex serves both conditions,
// notFull_ for callers and notEmpty_ for workers.
ServerTaskQueue::ServerTaskQueue(size_t threads, size_t capacity) : capacity_(capacity) {
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

ServerTaskQueue::~ServerTaskQueue() { shutdown(); }

void ServerTaskQueue::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return jobs_.size() < capacity_ || stopping_; });
  if (stopping_) {
    lock.unlock();
    // Run with mu_ released, so the workers can go on draining the queue meanwhile.
    fn();
    return;
  }
  jobs_.push_back(std::move(fn));
  notEmpty_.notify_one();
}

void ServerTaskQueue::shutdown() {
  {
    std::lock_guard lock(mu_);
    // Holds once an earlier shutdown has joined the workers, as when the destructor follows an
    // explicit call.
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void ServerTaskQueue::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      notEmpty_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) return;  // stopping, and every queued job served
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    notFull_.notify_one();
    job();
  }
}

}  // namespace tessera
