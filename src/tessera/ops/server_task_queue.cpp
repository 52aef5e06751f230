// Workers started on demand, ended when idle, taking jobs from a bounded queue.
#include "tessera/ops/server_task_queue.h"

#include "utils/thread_name.h"

namespace tessera {

ServerTaskQueue::ServerTaskQueue(size_t threads, size_t capacity, std::string name, std::chrono::milliseconds idleEnd,
                                 std::function<void()> onBacklog)
    : maxThreads_(std::max<size_t>(1, threads)),
      capacity_(capacity),
      name_(std::move(name)),
      idleEnd_(idleEnd),
      onBacklog_(std::move(onBacklog)) {}

ServerTaskQueue::~ServerTaskQueue() { shutdown(); }

void ServerTaskQueue::enqueue(std::function<void()> fn) {
  bool backlog = false;
  {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return jobs_.size() < capacity_ || stopping_; });
    if (stopping_) {
      lock.unlock();
      fn();
      return;
    }
    jobs_.push_back(std::move(fn));
    // Each queued job has an idle worker to take it, or a new one starts;
    // at the bound it waits for a busy worker to come back for it.
    if (jobs_.size() > idle_ && workers_.size() < maxThreads_) {
      const uint64_t id = nextId_++;
      workers_.emplace(id, std::thread([this, id] { Work(id); }));
    } else {
      notEmpty_.notify_one();
      backlog = SaturatedLocked();
    }
  }
  if (backlog && onBacklog_) onBacklog_();
  JoinEnded();
}

void ServerTaskQueue::JoinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void ServerTaskQueue::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, t] : workers_) threads.push_back(std::move(t));
      workers_.clear();
      for (auto& t : ended_) threads.push_back(std::move(t));
      ended_.clear();
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

size_t ServerTaskQueue::Workers() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

bool ServerTaskQueue::Saturated() const {
  std::lock_guard lock(mu_);
  return SaturatedLocked();
}

void ServerTaskQueue::Work(uint64_t id) {
  utils::NameThisThread(name_.c_str());
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = notEmpty_.wait_for(lock, idleEnd_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) {
      // Idle too long: this worker ends, and the next enqueue joins it. When
      // shutdown has taken its handle already, shutdown joins it.
      if (auto self = workers_.find(id); self != workers_.end()) {
        ended_.push_back(std::move(self->second));
        workers_.erase(self);
      }
      return;
    }
    if (jobs_.empty()) return;  // stopping, and every queued job served
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace tessera
