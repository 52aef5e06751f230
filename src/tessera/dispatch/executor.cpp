// The executor pool: workers handed tasks one by one, an unbounded queue behind them.
#include "tessera/dispatch/executor.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include "tessera/dispatch/contain.h"
#include "utils/thread_name.h"

namespace tessera {

// One worker's hand-over point: Spawn puts a task here and wakes exactly this
// worker, so an idle worker is woken without a shared condition variable that
// every worker and the spawner contend for. A mutex and a condition variable
// of its own rather than std::binary_semaphore, whose acquire spins on
// sched_yield before it sleeps: with dozens of idle workers that spinning
// costs more CPU than the hand-over itself.
struct Executor::Slot {
  void Give(Task t) {
    // Notified under the lock: once it is released the worker may run, end and take the slot with it.
    std::lock_guard lock(mu);
    task = std::move(t);
    given = true;
    ready.notify_one();
  }
  // Waits for Give; an empty task means "end".
  Task Wait() {
    std::unique_lock lock(mu);
    ready.wait(lock, [&] { return given; });
    given = false;
    return std::move(task);
  }
  // The same for at most `limit`; false when nothing was given in that time.
  bool WaitFor(std::chrono::milliseconds limit, Task& out) {
    std::unique_lock lock(mu);
    if (!ready.wait_for(lock, limit, [&] { return given; })) return false;
    given = false;
    out = std::move(task);
    return true;
  }

  std::mutex mu;
  std::condition_variable ready;
  Task task;           // guarded by mu
  bool given = false;  // guarded by mu
};

namespace {

// The tasks waiting for a busy worker, first in first out: a ring that keeps
// its room while tasks come and go, so that a queue allocates only as it
// grows. Emptied, a ring grown past kKeptRoom gives its room back.
class TaskRing {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void push_back(Task t) {
    if (size_ == slots_.size()) Grow();
    slots_[(head_ + size_) % slots_.size()] = std::move(t);
    ++size_;
  }
  // Requires a ring that is not empty.
  Task take_front() {
    Task t = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    if (--size_ == 0) Emptied();
    return t;
  }
  void clear() {
    for (size_t i = 0; i < size_; ++i) slots_[(head_ + i) % slots_.size()] = Task();
    size_ = 0;
    Emptied();
  }

 private:
  static constexpr size_t kFirstRoom = 16;
  static constexpr size_t kKeptRoom = 256;
  void Grow() {
    std::vector<Task> bigger(std::max(kFirstRoom, slots_.size() * 2));
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  void Emptied() {
    head_ = 0;
    if (slots_.size() > kKeptRoom) std::vector<Task>().swap(slots_);
  }

  std::vector<Task> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace

struct Executor::Shared {
  std::function<void(const std::string&)> onError;
  std::function<void()> onIdle;
  mutable std::mutex mu;
  std::condition_variable idle;          // pending dropped to 0, or a worker ended
  TaskRing tasks;                        // waiting for a busy worker; guarded by mu
  std::vector<Slot*> idleWorkers;        // most recently idle last; guarded by mu
  size_t pending = 0;                    // queued + running, guarded by mu
  size_t liveWorkers = 0;                // guarded by mu
  size_t maxWorkers = kExecutorWorkers;  // set before the first task
  bool stopping = false;                 // guarded by mu
};

namespace {

// The pool's own guard for tasks that are no executor (those contain themselves).
void RunGuarded(const Task& task, const std::function<void(const std::string&)>& onError) {
  if (auto err = RunContained(task, "unknown exception in a task"); err && onError) onError(err->Message());
}

void Work(const std::shared_ptr<Executor::Shared>& s, Task first);

}  // namespace

Executor::Executor(std::function<void(const std::string&)> onError, std::function<void()> onIdle, size_t workers)
    : shared_(std::make_shared<Shared>()) {
  shared_->onError = std::move(onError);
  shared_->onIdle = std::move(onIdle);
  shared_->maxWorkers = std::max<size_t>(1, workers);
}

Executor::~Executor() { Shutdown(std::chrono::seconds(10)); }

void Executor::Spawn(Task task) {
  // An empty task has nothing to run; handed to a worker it would read as "end".
  if (!task) return;
  std::unique_lock lock(shared_->mu);
  if (shared_->stopping) {
    lock.unlock();
    // Late tasks of a stopping bot run on a thread of their own.
    std::thread([task = std::move(task), s = shared_] { RunGuarded(task, s->onError); }).detach();
    return;
  }
  ++shared_->pending;
  if (!shared_->idleWorkers.empty()) {
    Slot* worker = shared_->idleWorkers.back();
    shared_->idleWorkers.pop_back();
    lock.unlock();
    worker->Give(std::move(task));
    return;
  }
  // No idle worker: a new one while fewer than the most run, so a task
  // waits only when all of them are busy; else the next to finish takes it.
  if (shared_->liveWorkers < shared_->maxWorkers) {
    ++shared_->liveWorkers;
    std::thread([s = shared_, task = std::move(task)]() mutable { Work(s, std::move(task)); }).detach();
    return;
  }
  shared_->tasks.push_back(std::move(task));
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
  std::unique_lock lock(shared_->mu);
  shared_->stopping = true;
  shared_->pending -= shared_->tasks.size();
  shared_->tasks.clear();
  // An idle worker woken with no task ends.
  for (Slot* w : shared_->idleWorkers) w->Give(nullptr);
  shared_->idleWorkers.clear();
  shared_->idle.wait_for(lock, limit, [&] { return shared_->liveWorkers == 0; });
}

namespace {

void Work(const std::shared_ptr<Executor::Shared>& s, Task task) {
  utils::NameThisThread("work");
  Executor::Slot slot;
  std::unique_lock lock(s->mu, std::defer_lock);
  for (;;) {
    RunGuarded(task, s->onError);
    task = nullptr;
    lock.lock();
    if (--s->pending == 0) {
      s->idle.notify_all();
      if (s->onIdle) {
        lock.unlock();
        s->onIdle();
        lock.lock();
      }
    }
    if (s->stopping) break;
    if (!s->tasks.empty()) {
      task = s->tasks.take_front();
      lock.unlock();
      continue;
    }
    s->idleWorkers.push_back(&slot);
    lock.unlock();
    if (!slot.WaitFor(kExecutorWorkerIdleEnd, task)) {
      lock.lock();
      const auto self = std::find(s->idleWorkers.begin(), s->idleWorkers.end(), &slot);
      if (self != s->idleWorkers.end()) {  // idle all along: this worker ends
        s->idleWorkers.erase(self);
        break;
      }
      // Taken off the idle list just now: its task is on the way.
      lock.unlock();
      task = slot.Wait();
    }
    if (!task) {  // woken by Shutdown
      lock.lock();
      break;
    }
  }
  --s->liveWorkers;
  s->idle.notify_all();
}

}  // namespace

}  // namespace tessera
