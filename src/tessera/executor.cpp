/*
 * Runs tasks on worker threads that are started on demand, up to kExecutorWorkers, and fed from
 * one queue. Spawn queues a task and wakes a worker; Work takes the oldest task, runs it without
 * the lock and passes what it throws to onError. The queue and the counters share one mutex, and
 * each worker holds the shared state by shared_ptr, so a worker detached by Shutdown can still
 * finish after the pool is gone.
 */
#include "tessera/executor.h"

#include <exception>
#include <string>

namespace tessera {

struct Executor::Shared {
  std::function<void(const std::string&)> onError;
  std::function<void()> onIdle;
  mutable std::mutex mu;
  std::condition_variable work;             // a task was queued, or stopping
  std::condition_variable idle;             // pending dropped to 0, or a worker ended
  std::deque<std::function<void()>> tasks;  // guarded by mu
  size_t pending = 0;                       // queued + running, guarded by mu
  size_t idleWorkers = 0;
  size_t liveWorkers = 0;
  bool stopping = false;
};

namespace {

void RunGuarded(const std::function<void()>& task, const std::function<void(const std::string&)>& onError) {
  try {
    task();
  } catch (const std::exception& e) {
    if (onError) onError(e.what());
  } catch (...) {
    if (onError) onError("unknown exception in a task");
  }
}

void Work(const std::shared_ptr<Executor::Shared>& s);

}  // namespace

Executor::Executor(std::function<void(const std::string&)> onError, std::function<void()> onIdle)
    : shared_(std::make_shared<Shared>()) {
  shared_->onError = std::move(onError);
  shared_->onIdle = std::move(onIdle);
}

Executor::~Executor() { Shutdown(std::chrono::seconds(10)); }

void Executor::Spawn(std::function<void()> task) {
  std::unique_lock lock(shared_->mu);
  if (shared_->stopping) {
    lock.unlock();
    // Late tasks of a stopping bot run on a thread of their own.
    std::thread([task = std::move(task), s = shared_] { RunGuarded(task, s->onError); }).detach();
    return;
  }
  shared_->tasks.push_back(std::move(task));
  ++shared_->pending;
  // Start a worker whenever the idle ones cannot take every queued task, so a
  // task waits only when all kExecutorWorkers are busy.
  if (shared_->tasks.size() > shared_->idleWorkers && shared_->liveWorkers < kExecutorWorkers) {
    // Counts a worker as live before its thread runs, so the next Spawn sees it. With one idle
    // worker, a first queued task starts no thread (1 > 1 fails), but a second one queued before
    // the first is taken does.
    ++shared_->liveWorkers;
    workers_.emplace_back([s = shared_] { Work(s); });
  }
  shared_->work.notify_one();
}

bool Executor::Idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->pending == 0;
}

bool Executor::WaitIdleFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mu);
  return shared_->idle.wait_for(lock, limit, [&] { return shared_->pending == 0; });
}

void Executor::Shutdown(std::chrono::milliseconds limit) {
  std::vector<std::thread> workers;
  bool allEnded = false;
  {
    std::unique_lock lock(shared_->mu);
    shared_->stopping = true;
    shared_->tasks.clear();
    shared_->work.notify_all();
    // The wait releases mu, which the workers need in order to end. A running task is not
    // interrupted.
    allEnded = shared_->idle.wait_for(lock, limit, [&] { return shared_->liveWorkers == 0; });
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    // Joining a worker that is still busy would block past the limit.
    if (allEnded) {
      w.join();
    } else {
      w.detach();
    }
  }
}

namespace {

void Work(const std::shared_ptr<Executor::Shared>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idleWorkers;
    s->work.wait(lock, [&] { return s->stopping || !s->tasks.empty(); });
    --s->idleWorkers;
    // Tested before the queue, so no further task is taken once the pool is stopping.
    if (s->stopping) break;
    auto task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    RunGuarded(task, s->onError);
    // Destroys the task's captures before it counts as finished, and without mu, since a
    // destructor that called Spawn would otherwise deadlock.
    task = nullptr;
    lock.lock();
    if (--s->pending == 0) {
      s->idle.notify_all();
      if (s->onIdle) {
        // Unlocked so that onIdle may call back into the pool.
        lock.unlock();
        s->onIdle();
        lock.lock();
      }
    }
  }
  --s->liveWorkers;
  s->idle.notify_all();
}

}  // namespace

}  // namespace tessera
