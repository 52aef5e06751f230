#include "tessera/dispatch/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Tasks spawned from several threads at once, more than there are workers and
// some while workers sit idle: each runs exactly once, and the pool goes idle.
TEST(ExecutorTest, EveryTaskFromManySpawnersRunsOnce) {
  std::atomic<int> idleCalls{0};
  tessera::Executor executor([](const std::string&) {}, [&] { ++idleCalls; });
  constexpr int kSpawners = 8;
  constexpr int kTasks = 5000;
  std::vector<std::atomic<int>> runs(kSpawners * kTasks);
  std::vector<std::thread> spawners;
  for (int s = 0; s < kSpawners; ++s) {
    spawners.emplace_back([&, s] {
      for (int i = 0; i < kTasks; ++i) {
        executor.Spawn([&runs, n = s * kTasks + i] { ++runs[static_cast<size_t>(n)]; });
        if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // lets workers go idle in between
      }
    });
  }
  for (auto& t : spawners) t.join();
  ASSERT_TRUE(executor.WaitIdleFor(10s));
  for (size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << "task " << n;
  EXPECT_GE(idleCalls.load(), 1);
}

// More blocked tasks than workers: the rest wait their turn and run once a
// worker is free; an exception is reported and the worker goes on.
TEST(ExecutorTest, TasksBeyondTheWorkersWaitAndExceptionsAreReported) {
  std::atomic<int> errors{0};
  tessera::Executor executor([&](const std::string& what) { errors += what == "boom" ? 1 : 100; }, nullptr);
  std::latch release(1);
  std::atomic<int> done{0};
  const int n = static_cast<int>(tessera::kExecutorWorkers) + 10;
  for (int i = 0; i < n; ++i) {
    executor.Spawn([&] {
      release.wait();
      ++done;
    });
  }
  executor.Spawn([] { throw std::runtime_error("boom"); });
  EXPECT_FALSE(executor.WaitIdleFor(50ms));
  release.count_down();
  ASSERT_TRUE(executor.WaitIdleFor(10s));
  EXPECT_EQ(done.load(), n);
  EXPECT_EQ(errors.load(), 1);
}

// A bot given fewer workers runs no more tasks at once than that, and every
// task still runs, in the order they came (also those queued while the first
// ones are taken from the queue, which then wraps around as it grows).
TEST(ExecutorTest, RunsAtMostItsWorkersAtOnce) {
  for (const size_t workers : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(workers);
    tessera::Executor executor([](const std::string&) {}, nullptr, workers);
    std::mutex mu;
    size_t running = 0, most = 0;
    std::vector<int> started;
    constexpr int kTasks = 40;
    const auto startedCount = [&] {
      std::lock_guard lock(mu);
      return started.size();
    };
    for (int i = 0; i < kTasks; ++i) {
      if (i == kTasks / 2) {
        while (startedCount() < 8) std::this_thread::sleep_for(1ms);
      }
      executor.Spawn([&, i] {
        {
          std::lock_guard lock(mu);
          most = std::max(most, ++running);
          started.push_back(i);
        }
        std::this_thread::sleep_for(2ms);
        std::lock_guard lock(mu);
        --running;
      });
    }
    ASSERT_TRUE(executor.WaitIdleFor(10s));
    EXPECT_EQ(most, workers);
    ASSERT_EQ(started.size(), static_cast<size_t>(kTasks));
    if (workers == 1) {
      for (int i = 0; i < kTasks; ++i) EXPECT_EQ(started[static_cast<size_t>(i)], i);
    }
  }
}

// A task owns what it carries: a move-only capture runs once and is released
// when its task ends. Empty tasks are passed over, never taken for a worker's
// "end", so the pool keeps every worker and goes idle.
TEST(ExecutorTest, TasksOwnTheirCapturesAndEmptyOnesAreIgnored) {
  tessera::Executor executor([](const std::string&) {}, nullptr, 1);
  auto carried = std::make_shared<int>(7);
  std::weak_ptr<int> watch = carried;
  std::atomic<int> seen{0};
  executor.Spawn([&seen, owned = std::make_unique<std::shared_ptr<int>>(std::move(carried))] { seen = **owned; });
  ASSERT_TRUE(executor.WaitIdleFor(5s));
  EXPECT_EQ(seen.load(), 7);
  EXPECT_TRUE(watch.expired()) << "a finished task still holds its capture";
  // The same for a capture too large to be kept inside the task.
  auto big = std::make_shared<int>(9);
  watch = big;
  std::array<char, 1024> bulk{};
  bulk[1023] = 2;
  executor.Spawn([&seen, bulk, owned = std::move(big)] { seen = *owned + bulk[1023]; });
  ASSERT_TRUE(executor.WaitIdleFor(5s));
  EXPECT_EQ(seen.load(), 11);
  EXPECT_TRUE(watch.expired()) << "a finished task still holds its large capture";
  seen = 7;

  executor.Spawn(std::function<void()>{});
  executor.Spawn(nullptr);
  executor.Spawn(tessera::Task{});
  EXPECT_TRUE(executor.Idle());
  executor.Spawn([&] { ++seen; });
  ASSERT_TRUE(executor.WaitIdleFor(5s));
  EXPECT_EQ(seen.load(), 8) << "the one worker still takes tasks";
}

// Shutdown ends idle workers at once, lets a running task finish, drops what
// still waits, and a task spawned afterwards still runs.
TEST(ExecutorTest, ShutdownFinishesRunningTasksAndDropsWaitingOnes) {
  tessera::Executor executor([](const std::string&) {}, nullptr);
  std::atomic<int> ran{0};
  executor.Spawn([&] { ++ran; });
  ASSERT_TRUE(executor.WaitIdleFor(5s));  // one idle worker now
  std::latch started(static_cast<std::ptrdiff_t>(tessera::kExecutorWorkers));
  std::latch release(1);
  for (size_t i = 0; i < tessera::kExecutorWorkers; ++i) {
    executor.Spawn([&] {
      started.count_down();
      release.wait();
      ++ran;
    });
  }
  started.wait();
  executor.Spawn([&] { ran += 100; });  // waits: every worker is busy
  std::thread stopper([&] { executor.Shutdown(10s); });
  std::this_thread::sleep_for(50ms);
  release.count_down();
  stopper.join();
  EXPECT_EQ(ran.load(), 1 + static_cast<int>(tessera::kExecutorWorkers));

  std::atomic<bool> late{false};
  executor.Spawn([&] { late = true; });
  for (int i = 0; i < 500 && !late; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(late.load());
}

}  // namespace
