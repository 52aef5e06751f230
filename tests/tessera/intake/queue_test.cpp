// The bounded update queue: capacity, order, the blocking wait of the dispatcher.
#include <gtest/gtest.h>

#include <thread>

#include "tessera/intake/queue.h"

namespace {

TEST(QueueTest, CapacityAndOrder) {
  auto q = tessera::CreateQueue<int>(256);
  EXPECT_TRUE(q.IsEmpty());
  for (int i = 0; i < 256; ++i) ASSERT_FALSE(q.Enqueue(i)) << i;
  EXPECT_TRUE(q.IsFull());
  auto full = q.Enqueue(256);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Message(), "queue full");
  EXPECT_EQ(q.Length(), 256u);
  EXPECT_EQ(q.Peak(), 0);
  EXPECT_EQ(q.Dequeue(), 0);
  EXPECT_FALSE(q.Enqueue(256));
  std::vector<int> raw = q.Raw();
  ASSERT_EQ(raw.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(raw[i], i + 1);
  for (int i = 1; i <= 256; ++i) ASSERT_EQ(q.Dequeue(), i);
  EXPECT_TRUE(q.IsEmpty());
}

// The dispatcher must block on an empty queue instead of spinning, and wake
// for a queued element or for a stop.
TEST(QueueTest, DispatcherWaitBlocksUntilEnqueueOrStop) {
  auto q = tessera::CreateQueue<int>(4);
  std::stop_source stop;
  bool got = false;
  std::thread consumer([&] { got = q.WaitNotEmpty(stop.get_token()); });
  ASSERT_FALSE(q.Enqueue(7));
  consumer.join();
  EXPECT_TRUE(got);

  q.Dequeue();
  std::thread stopped([&] { got = q.WaitNotEmpty(stop.get_token()); });
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(got);

  // Queued elements are still reported after the stop, so they are drained.
  ASSERT_FALSE(q.Enqueue(8));
  EXPECT_TRUE(q.WaitNotEmpty(stop.get_token()));
  // A wait that begins after the stop returns at once.
  q.Dequeue();
  EXPECT_FALSE(q.WaitNotEmpty(stop.get_token()));
}

}  // namespace
