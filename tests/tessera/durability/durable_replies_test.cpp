// The durable outgoing queue over the in-memory store: nothing reaches the
// sending queue before it is stored, the bounds refuse with a line, what an
// earlier run left goes out first and in order, and settled replies leave
// the store.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_reply_store.h"
#include "tessera/durability/durable_replies.h"
#include "tessera/ops/logger.h"

namespace tessera::send {
namespace {

using namespace std::chrono_literals;

struct Delivered {
  int64_t chat;
  std::string text;
  int64_t id;
};

class DurableRepliesTest : public ::testing::Test {
 protected:
  DurableRepliesTest() {
    logger_->AddWriters(
        {[this](const LogLevel&, const std::string&, const std::string&, const std::vector<LogValue>& m) {
          std::lock_guard lock(mu_);
          std::string line;
          for (const auto& v : m) line += v.Text() + " ";
          lines_.push_back(line);
        }});
  }
  std::unique_ptr<DurableReplies> Make(ReplyStore* store, DurableLimits limits = {}) {
    return std::make_unique<DurableReplies>(store, "me", limits, *logger_, [this](const Reply& r, int64_t id) {
      std::lock_guard lock(mu_);
      delivered_.push_back({r.chat, r.params.value("text", ""), id});
    });
  }
  static Reply Text(int64_t chat, const std::string& text, int64_t update = 0) {
    return Reply{chat, "sendMessage", {{"chat_id", chat}, {"text", text}}, update, {}};
  }
  std::vector<Delivered> Taken() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  // Waits for the writer thread (bounded).
  template <class Pred>
  bool Eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::unique_ptr<Logger> logger_ = CreateLogger();
  MemoryReplyStore store_;
  std::mutex mu_;
  std::vector<Delivered> delivered_;
  std::vector<std::string> lines_;
};

TEST_F(DurableRepliesTest, RepliesAreHandedOnOnceStoredAndTheUpdateWaitsForIt) {
  auto q = Make(&store_);
  ASSERT_FALSE(q->Start());
  auto keep = std::make_shared<int>(1);
  std::weak_ptr<int> watch = keep;
  q->Queue(Text(1, "a", 10), keep);
  q->Queue(Text(1, "b", 10), keep);
  q->MarkHandled(10, keep);
  keep.reset();
  ASSERT_TRUE(Eventually([&] { return Taken().size() == 2 && watch.expired(); }));
  const auto d = Taken();
  EXPECT_EQ(d[0].text, "a");
  EXPECT_EQ(d[1].text, "b");
  EXPECT_LT(d[0].id, d[1].id);
  EXPECT_EQ(store_.Stats().value.depth, 2u);
  EXPECT_EQ(q->Handled({9, 10}), std::vector<int64_t>{10});

  q->Settled(1, d[0].id);
  q->Settled(1, d[1].id);
  q->Stop();
  EXPECT_EQ(store_.Stats().value.depth, 0u);
}

TEST_F(DurableRepliesTest, EarlierRunsRepliesGoFirstInOrder) {
  std::vector<StoredReply> left;
  for (int i = 0; i < 3; ++i) {
    StoredReply r;
    r.chat = 5;
    r.method = "sendMessage";
    r.params = R"({"chat_id":5,"text":"old )" + std::to_string(i) + R"("})";
    r.owner = "dead";
    left.push_back(r);
  }
  ASSERT_FALSE(store_.Append(left));  // "dead" never took a lease: taken over at once
  auto q = Make(&store_);
  ASSERT_FALSE(q->Start());
  const auto d = Taken();
  ASSERT_EQ(d.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d[i].text, "old " + std::to_string(i));
  EXPECT_EQ(q->Stats().replayed, 3u);
  // A later pass does not hand them on again.
  q->TickOnce();
  EXPECT_EQ(Taken().size(), 3u);
}

TEST_F(DurableRepliesTest, FullChatQueueRefusesWithALineAndSettledRepliesMakeRoom) {
  auto q = Make(&store_, DurableLimits{2, 3});
  ASSERT_FALSE(q->Start());
  std::vector<Reply> three{Text(1, "x"), Text(1, "y"), Text(1, "z")};
  EXPECT_TRUE(q->Admit(three).empty());
  EXPECT_TRUE(three.empty());  // a chat's replies of one change are refused together
  std::vector<Reply> two{Text(1, "x"), Text(1, "y")};
  const auto rows = q->Admit(two);
  ASSERT_EQ(rows.size(), 2u);
  q->Queue(Text(1, "over"), nullptr);  // the chat is full
  q->Queue(Text(2, "fits"), nullptr);
  q->Queue(Text(3, "over all"), nullptr);  // the whole queue is full
  EXPECT_EQ(q->Stats().refused, 5u);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("outgoing queue of chat 1 is full (2 waiting): 1 new replies dropped"), std::string::npos);
  EXPECT_NE(lines[2].find("outgoing queue is full (3 waiting in all): 1 new replies dropped"), std::string::npos);

  q->Abandon(two);
  q->Queue(Text(1, "room again"), nullptr);
  EXPECT_EQ(q->Stats().refused, 5u);
}

TEST_F(DurableRepliesTest, MemoryModeHandsOnAtOnceAndStoresNothing) {
  auto q = Make(nullptr);
  ASSERT_FALSE(q->Start());
  q->Queue(Text(1, "now"), nullptr);
  ASSERT_EQ(Taken().size(), 1u);
  EXPECT_EQ(Taken()[0].id, 0);
  std::vector<Reply> r{Text(1, "tx")};
  EXPECT_TRUE(q->Admit(r).empty());
  EXPECT_FALSE(q->Durable());
  EXPECT_TRUE(q->Handled({1}).empty());
}

}  // namespace
}  // namespace tessera::send
