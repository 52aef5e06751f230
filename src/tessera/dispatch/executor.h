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
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessera {

// Tasks run at once at most, unless the bot is given another number
// (BotSettings::Workers).
inline constexpr size_t kExecutorWorkers = 32;
// A worker idle this long ends; the next task past the idle ones starts a new
// one. Idle workers are woken most recently idle first, so a light load keeps
// a few of them busy and the others end: a burst's workers do not stay for
// the life of the process.
inline constexpr std::chrono::seconds kExecutorWorkerIdleEnd{2};

// A task: a callable run once, move-only, so that what it carries (a context,
// its update) moves into it and is never copied. Empty when default-made or
// made from an empty callable (an empty std::function, a null pointer). Args
// are what its runner hands it (a task of an update gets its scope).
template <class... Args>
class BasicTask {
 public:
  BasicTask() = default;
  BasicTask(std::nullptr_t) {}  // implicit, as for std::function: an empty task
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, BasicTask> && std::is_invocable_v<D&, Args...>>>
  BasicTask(F&& f) {  // implicit, as for std::function: any callable is a task
    if constexpr (std::is_pointer_v<D> || std::is_constructible_v<bool, const D&>) {
      if (!static_cast<bool>(f)) return;
    }
    impl_ = std::make_unique<Model<D>>(std::forward<F>(f));
  }
  BasicTask(BasicTask&&) noexcept = default;
  BasicTask& operator=(BasicTask&&) noexcept = default;
  BasicTask(const BasicTask&) = delete;
  BasicTask& operator=(const BasicTask&) = delete;

  explicit operator bool() const { return impl_ != nullptr; }
  // Requires a task that is not empty.
  void operator()(Args... args) const { impl_->Call(std::forward<Args>(args)...); }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void Call(Args... args) = 0;
  };
  template <class D>
  struct Model final : Callable {
    template <class F>
    explicit Model(F&& f) : fn(std::forward<F>(f)) {}
    void Call(Args... args) override { fn(std::forward<Args>(args)...); }
    D fn;
  };
  std::unique_ptr<Callable> impl_;
};

// What the pool runs: a task handed nothing.
using Task = BasicTask<>;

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

  // Runs task once; an empty task is ignored.
  void Spawn(Task task);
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
  // The workers are detached: each holds the shared state, and Shutdown
  // waits for them through it.
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessera
