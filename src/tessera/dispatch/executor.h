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
#include <new>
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
// are what its runner hands it (a task of an update gets its scope). A small
// callable (up to Room bytes) is kept inside the task itself, a larger one on
// the heap.
template <size_t Room, class... Args>
class SizedTask {
 public:
  SizedTask() = default;
  SizedTask(std::nullptr_t) {}  // implicit, as for std::function: an empty task
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, SizedTask> && std::is_invocable_v<D&, Args...>>>
  SizedTask(F&& f) {  // implicit, as for std::function: any callable is a task
    if constexpr (std::is_pointer_v<D> || std::is_constructible_v<bool, const D&>) {
      if (!static_cast<bool>(f)) return;
    }
    if constexpr (kFitsInside<D>) {
      ::new (static_cast<void*>(room_)) D(std::forward<F>(f));
      ops_ = &kInside<D>;
    } else {
      *Boxed<D>() = new D(std::forward<F>(f));
      ops_ = &kOutside<D>;
    }
  }
  SizedTask(SizedTask&& other) noexcept { Take(other); }
  SizedTask& operator=(SizedTask&& other) noexcept {
    if (this != &other) {
      Reset();
      Take(other);
    }
    return *this;
  }
  SizedTask(const SizedTask&) = delete;
  SizedTask& operator=(const SizedTask&) = delete;
  ~SizedTask() { Reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  // Requires a task that is not empty.
  void operator()(Args... args) const { ops_->call(room_, std::forward<Args>(args)...); }

 private:
  static constexpr size_t kRoom = Room;
  template <class D>
  static constexpr bool kFitsInside =
      sizeof(D) <= kRoom && alignof(D) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<D>;
  struct Ops {
    void (*call)(void* room, Args... args);
    void (*move)(void* from, void* to);  // leaves from with nothing to destroy
    void (*destroy)(void* room);
  };
  template <class D>
  static constexpr Ops kInside{
      [](void* room, Args... args) { (*static_cast<D*>(room))(std::forward<Args>(args)...); },
      [](void* from, void* to) {
        ::new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
      },
      [](void* room) { static_cast<D*>(room)->~D(); },
  };
  template <class D>
  static constexpr Ops kOutside{
      [](void* room, Args... args) { (**static_cast<D**>(room))(std::forward<Args>(args)...); },
      [](void* from, void* to) { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* room) { delete *static_cast<D**>(room); },
  };
  template <class D>
  D** Boxed() {
    return reinterpret_cast<D**>(room_);
  }
  void Take(SizedTask& other) noexcept {
    if (!other.ops_) return;
    other.ops_->move(other.room_, room_);
    ops_ = other.ops_;
    other.ops_ = nullptr;
  }
  void Reset() noexcept {
    if (!ops_) return;
    ops_->destroy(room_);
    ops_ = nullptr;
  }

  // The callable (or the pointer to it); mutable because running a task
  // may change what it carries, as through the pointer it once was.
  alignas(std::max_align_t) mutable unsigned char room_[kRoom];
  const Ops* ops_ = nullptr;
};

// Room for a command's task: a context and the database's, by value.
inline constexpr size_t kTaskRoom = 256;
template <class... Args>
using BasicTask = SizedTask<kTaskRoom, Args...>;
// What the pool runs: a task handed nothing, with room for an update's task
// and the hold on its update that wraps it.
using Task = SizedTask<kTaskRoom + 64>;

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
