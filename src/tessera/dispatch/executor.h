// The pool that runs executor tasks (commands, payloads, asynchronous
// middlewares). Sized for blocking I/O; its task queue is unbounded, so a task
// is never refused or dropped: when every worker is busy it waits its turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessera {

// Tasks run at once at most, unless the bot is given another number
// (BotSettings::Workers).
inline constexpr size_t kExecutorWorkers = 32;

class Executor {
 public:
  // onError receives the text of anything a task throws; onIdle is called
  // whenever the last queued or running task finishes. At most `workers`
  // tasks (at least one) run at once; the others wait in order.
  Executor(std::function<void(const std::string&)> onError, std::function<void()> onIdle,
           size_t workers = kExecutorWorkers);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Spawn(std::function<void()> task);
  // No task queued or running.
  bool Idle() const;
  // Waits until idle or until the time is up; true when idle.
  bool WaitIdleFor(std::chrono::milliseconds limit);
  // Stops the workers once their current task ends; tasks still queued are dropped.
  // Workers still busy after `limit` are left to finish on their own.
  void Shutdown(std::chrono::milliseconds limit);

  // State shared with the workers, which outlive the pool when left to finish.
  struct Shared;
  struct Slot;

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;  // guarded by shared_->mu
};

}  // namespace tessera
