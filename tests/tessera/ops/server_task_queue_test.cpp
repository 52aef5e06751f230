// The servers' worker pool: workers start when a job finds none idle, up to
// the bound, and end when idle; jobs past the bound wait for a busy worker,
// and each of them tells the queue's owner that it waits.
#include "tessera/ops/server_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Jobs that hold their worker until released.
class Gate {
 public:
  std::function<void()> Job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      ++done_;
      cv_.notify_all();
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  bool WaitDone(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return done_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;    // guarded by mu_
  int done_ = 0;       // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

TEST(ServerTaskQueueTest, WorkersStartOnDemandUpToTheBoundAndEndWhenIdle) {
  std::atomic<int> backlogs{0};
  tessera::ServerTaskQueue queue(3, 16, "test-worker", 100ms, [&] { ++backlogs; });
  EXPECT_EQ(queue.Workers(), 0u) << "no worker before the first job";
  Gate gate;
  for (int i = 0; i < 5; ++i) queue.enqueue(gate.Job());
  ASSERT_TRUE(gate.WaitEntered(3));
  EXPECT_EQ(queue.Workers(), 3u);
  EXPECT_EQ(gate.Entered(), 3) << "the jobs past the bound wait for a busy worker";
  EXPECT_EQ(backlogs, 2) << "each job past the bound tells the owner";
  EXPECT_TRUE(queue.Saturated());
  gate.Open();
  ASSERT_TRUE(gate.WaitDone(5));
  EXPECT_FALSE(queue.Saturated());

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (queue.Workers() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // the pool offers no wait for its workers to end
  }
  EXPECT_EQ(queue.Workers(), 0u) << "idle workers end";

  // A job after that starts a worker again; shutdown serves it first.
  bool ran = false;
  queue.enqueue([&] { ran = true; });
  queue.shutdown();
  EXPECT_TRUE(ran);
}

}  // namespace
