// The log store's buffer and the writer's backoff, without MongoDB.
#include "database/mdb/log_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database/mdb/log_writer.h"

namespace {

using database::mdb::LogBuffer;
using database::mdb::LogDocument;
using namespace std::chrono_literals;

// A document whose first byte tells it apart, `size` bytes long.
LogDocument Doc(uint8_t tag, size_t size = 10) {
  std::vector<uint8_t> bytes(size, 0);
  bytes[0] = tag;
  return LogDocument{"logs", std::move(bytes)};
}

std::vector<uint8_t> Tags(const std::vector<LogDocument>& docs) {
  std::vector<uint8_t> tags;
  for (const LogDocument& doc : docs) tags.push_back(doc.bson[0]);
  return tags;
}

TEST(LogBufferTest, FullBufferDropsTheOldestByCountOrBytes) {
  struct Case {
    const char* name;
    size_t maxDocuments;
    size_t maxBytes;
    std::vector<size_t> sizes;  // pushed in order, tagged 0, 1, 2, ...
    std::vector<uint8_t> kept;
    uint64_t dropped;
  };
  const Case cases[] = {
      {"room for all", 5, 1000, {10, 10, 10}, {0, 1, 2}, 0},
      {"count bound", 2, 1000, {10, 10, 10, 10}, {2, 3}, 2},
      {"byte bound", 100, 25, {10, 10, 10}, {1, 2}, 1},
      {"a large one pushes out several", 100, 30, {10, 10, 10, 25}, {3}, 3},
      {"larger than the whole buffer", 100, 30, {10, 31, 10}, {0, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBuffer buffer(c.maxDocuments, c.maxBytes);
    for (size_t i = 0; i < c.sizes.size(); ++i) buffer.Push(Doc(static_cast<uint8_t>(i), c.sizes[i]));
    const auto counts = buffer.Counts();
    EXPECT_EQ(counts.pushed, c.sizes.size());
    EXPECT_EQ(counts.dropped, c.dropped);
    EXPECT_EQ(counts.waiting, c.kept.size());
    EXPECT_EQ(Tags(buffer.Take(100, 1000, 0ms)), c.kept);
  }
}

TEST(LogBufferTest, TakeHonoursBatchBoundsAndTakenDocumentsWaitUntilSettled) {
  LogBuffer buffer(100, 1000);
  for (uint8_t i = 0; i < 6; ++i) buffer.Push(Doc(i));
  EXPECT_EQ(Tags(buffer.Take(4, 1000, 0ms)), (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(Tags(buffer.Take(4, 15, 0ms)), (std::vector<uint8_t>{4}));  // bytes bound, at least one
  EXPECT_EQ(buffer.Counts().waiting, 6u);
  EXPECT_EQ(buffer.Queued(), 1u);

  // What the writer holds is not dropped when the buffer overflows.
  buffer.SetCapacity(1, 1000);
  buffer.Push(Doc(6));
  EXPECT_EQ(buffer.Counts().dropped, 1u);

  buffer.Settle(4, 1);
  const auto counts = buffer.Counts();
  EXPECT_EQ(counts.written, 4u);
  EXPECT_EQ(counts.dropped, 2u);
  EXPECT_EQ(counts.waiting, 1u);
  EXPECT_FALSE(buffer.WaitEmpty(0ms));
}

TEST(LogBufferTest, DiscardDropsWhatWaitsAndEverythingPushedAfter) {
  LogBuffer buffer(100, 1000);
  buffer.Push(Doc(0));
  buffer.Push(Doc(1));
  buffer.SetDiscard(true);
  buffer.Push(Doc(2));
  EXPECT_EQ(buffer.Counts().dropped, 3u);
  EXPECT_TRUE(buffer.WaitEmpty(0ms));
  buffer.SetDiscard(false);
  buffer.Push(Doc(3));
  EXPECT_EQ(buffer.Counts().waiting, 1u);
}

TEST(LogBufferTest, WakeEndsAWaitingTakeEvenWhenEmpty) {
  LogBuffer buffer;
  std::thread waker([&] { buffer.Wake(); });
  EXPECT_TRUE(buffer.Take(10, 1000, 1h).empty());
  waker.join();
  // A full batch does not wait for the delay.
  for (uint8_t i = 0; i < 3; ++i) buffer.Push(Doc(i));
  EXPECT_EQ(buffer.Take(3, 1000, 1h).size(), 3u);
}

TEST(LogRetryBackoffTest, DoublesFromTheFirstWaitUpToTheCap) {
  struct Case {
    int failures;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {{0, 0ms}, {1, 100ms}, {2, 200ms}, {3, 400ms}, {6, 3200ms}, {7, 5000ms}, {1000, 5000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(database::mdb::LogRetryBackoff(c.failures, database::mdb::kLogRetryInitial, database::mdb::kLogRetryMax),
              c.wait);
  }
}

}  // namespace
