// The worker pool behind the bot's own HTTP servers (webhook, metrics). The
// library's pool queues accepted connections without bound; this one holds at
// most `capacity` and makes the accept loop wait when full, so further
// connections wait in the kernel's listen backlog and a flood costs a bounded
// amount of memory.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessera {

class ServerTaskQueue : public httplib::TaskQueue {
 public:
  ServerTaskQueue(size_t threads, size_t capacity);
  ~ServerTaskQueue() override;
  ServerTaskQueue(const ServerTaskQueue&) = delete;
  ServerTaskQueue& operator=(const ServerTaskQueue&) = delete;

  // Policy when full: the caller waits for room. After shutdown the job runs
  // on the caller's thread: it owns an accepted socket that must be closed.
  void enqueue(std::function<void()> fn) override;
  // Serves every queued job, then joins the workers. Idempotent.
  void shutdown() override;

 private:
  void Work();

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> workers_;        // joined by shutdown (the accept loop's thread, or the destructor)
};

}  // namespace tessera
