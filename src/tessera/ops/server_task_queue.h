// The worker pool behind the bot's own HTTP servers (webhook, metrics). The
// library's pool queues accepted connections without bound; this one holds at
// most `capacity` and makes the accept loop wait when full, so further
// connections wait in the kernel's listen backlog and a flood costs a bounded
// amount of memory. Workers are started when a connection finds none idle (up
// to `threads`) and end after kServerWorkerIdleEnd without one, so an idle
// server keeps no threads beyond its accept loop.
// A job queued while every worker is busy and no other may start calls the
// queue's `onBacklog`: its owner may then free a worker (a worker held by an
// idle connection, say), so that the job does not wait behind it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessera {

inline constexpr std::chrono::seconds kServerWorkerIdleEnd{2};

class ServerTaskQueue : public httplib::TaskQueue {
 public:
  // name: the workers' thread name.
  // onBacklog (may be empty) runs on the enqueuing thread, without the lock.
  ServerTaskQueue(size_t threads, size_t capacity, std::string name,
                  std::chrono::milliseconds idleEnd = kServerWorkerIdleEnd, std::function<void()> onBacklog = {});
  ~ServerTaskQueue() override;
  ServerTaskQueue(const ServerTaskQueue&) = delete;
  ServerTaskQueue& operator=(const ServerTaskQueue&) = delete;

  // Policy when full: the caller waits for room. After shutdown the job runs
  // on the caller's thread: it owns an accepted socket that must be closed.
  void enqueue(std::function<void()> fn) override;
  // Serves every queued job, then joins the workers. Idempotent.
  void shutdown() override;

  // Workers running now, busy or idle.
  size_t Workers() const;
  // Jobs are waiting with no idle worker to take them and no other may start.
  bool Saturated() const;

 private:
  void Work(uint64_t id);
  // Joins the workers that ended idle (they have left or are leaving Work).
  void JoinEnded();
  bool SaturatedLocked() const { return jobs_.size() > idle_ && workers_.size() >= maxThreads_; }

  const size_t maxThreads_;
  const size_t capacity_;
  const std::string name_;
  const std::chrono::milliseconds idleEnd_;
  const std::function<void()> onBacklog_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<std::function<void()>> jobs_;   // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  size_t idle_ = 0;                          // workers waiting for a job; guarded by mu_
  uint64_t nextId_ = 0;                      // guarded by mu_
  std::map<uint64_t, std::thread> workers_;  // running; guarded by mu_
  std::vector<std::thread> ended_;           // ended idle, not yet joined; guarded by mu_
};

}  // namespace tessera
