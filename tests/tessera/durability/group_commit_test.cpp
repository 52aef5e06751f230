// The replies made outside a store change are stored by the tasks that make
// them (a group commit): the tasks that come while a write runs go together
// in the next statement, each chat's replies keep their order, a failed write
// is tried again by the writer with nothing finished before it is stored, and
// later replies of an update are stored under the claim its first write won.
// And the check before a send removes a sent reply whose removal the writer
// has in flight, so the chat's next reply need not wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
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

// The in-memory store with a gate before Append and one before MarkSent
// (while closed, a call waits there, as on a slow database), a switch that
// fails every Append, and the size of each Append.
class GatedStore final : public ReplyStore {
 public:
  explicit GatedStore(ReplyStore& inner) : in_(inner) {}

  void CloseAppend() { Set(appendOpen_, false); }
  void OpenAppend() { Set(appendOpen_, true); }
  void CloseMarkSent() { Set(markOpen_, false); }
  void OpenMarkSent() { Set(markOpen_, true); }
  std::atomic<bool> failAppend{false};
  // Waits until n calls of MarkSent have come to its gate.
  bool WaitMarkSentCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return markCalls_ >= n; });
  }
  bool WaitAppendCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return appends_.size() >= n; });
  }
  std::vector<size_t> Appends() {
    std::lock_guard lock(mu_);
    return appends_;
  }

  utils::Status Append(std::vector<StoredReply>& r, const std::vector<int64_t>& u) override {
    {
      std::unique_lock lock(mu_);
      appends_.push_back(r.size());
      cv_.notify_all();
      cv_.wait(lock, [&] { return appendOpen_; });
    }
    if (failAppend) return utils::Error("the store is away", utils::ErrorKind::kBroken);
    return in_.Append(r, u);
  }
  utils::Status MarkSent(const std::vector<int64_t>& ids, const std::string& owner) override {
    {
      std::unique_lock lock(mu_);
      ++markCalls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return markOpen_; });
    }
    return in_.MarkSent(ids, owner);
  }
  utils::Status MarkFailed(int64_t id) override { return in_.MarkFailed(id); }
  utils::Status RenewLease(const std::string& o, std::chrono::milliseconds l) override { return in_.RenewLease(o, l); }
  utils::Status EndLease(const std::string& o) override { return in_.EndLease(o); }
  utils::Result<std::vector<StoredReply>> TakeOver(const std::string& o) override { return in_.TakeOver(o); }
  utils::Result<std::vector<StoredReply>> Next(const std::string& o, int64_t a, size_t l) override {
    return in_.Next(o, a, l);
  }
  utils::Result<std::vector<StoredReply>> NextOfChat(const std::string& o, int64_t c, int64_t a, size_t l) override {
    return in_.NextOfChat(o, c, a, l);
  }
  utils::Result<std::vector<std::pair<int64_t, SendVerdict>>> CheckSend(const std::string& o,
                                                                        const std::vector<int64_t>& ids,
                                                                        std::chrono::milliseconds m,
                                                                        const std::vector<int64_t>& sent) override {
    return in_.CheckSend(o, ids, m, sent);
  }
  utils::Result<std::optional<std::vector<StoredReply>>> RepliesOfTransaction(const std::string& o,
                                                                              const std::string& t) override {
    return in_.RepliesOfTransaction(o, t);
  }
  utils::Result<size_t> CountOwned(const std::string& o) override { return in_.CountOwned(o); }
  utils::Result<ReplyStoreStats> Stats() override { return in_.Stats(); }
  utils::Status MarkHandled(const std::vector<int64_t>& u) override { return in_.MarkHandled(u); }
  utils::Result<std::vector<int64_t>> Handled(const std::vector<int64_t>& u) override { return in_.Handled(u); }
  utils::Result<size_t> PruneHandled(std::chrono::milliseconds a) override { return in_.PruneHandled(a); }

 private:
  void Set(bool& flag, bool v) {
    {
      std::lock_guard lock(mu_);
      flag = v;
    }
    cv_.notify_all();
  }
  ReplyStore& in_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool appendOpen_ = true;       // guarded by mu_
  bool markOpen_ = true;         // guarded by mu_
  size_t markCalls_ = 0;         // guarded by mu_
  std::vector<size_t> appends_;  // guarded by mu_: the replies of each Append
};

struct Delivered {
  int64_t chat;
  std::string text;
  int64_t id;
};

class GroupCommitTest : public ::testing::Test {
 protected:
  std::unique_ptr<DurableReplies> Make() {
    return std::make_unique<DurableReplies>(&store_, "me", DurableLimits{}, *logger_,
                                            [this](const Reply& r, int64_t id, const UpdateScope*) {
                                              std::lock_guard lock(mu_);
                                              delivered_.push_back({r.chat, r.params.value("text", ""), id});
                                              return true;
                                            });
  }
  static Reply Text(int64_t chat, const std::string& text, int64_t update) {
    return Reply{chat, "sendMessage", {{"chat_id", chat}, {"text", text}}, update, {}};
  }
  std::vector<Delivered> Taken() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  template <class Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
  }

  std::unique_ptr<Logger> logger_ = CreateLogger();
  MemoryReplyStore memory_;
  GatedStore store_{memory_};
  std::mutex mu_;
  std::vector<Delivered> delivered_;
};

// One task's write hangs; 40 tasks of 4 chats queue meanwhile, one after
// another. Each goes on at once, but nothing of theirs is handed on and none
// of their updates is finished until the first task, its own write through,
// has written them all in one statement, each chat's replies in the order
// they came.
TEST_F(GroupCommitTest, TasksThatComeWhileAWriteRunsGoTogetherInTheNextInOrder) {
  auto q = Make();
  ASSERT_FALSE(q->Start());
  store_.CloseAppend();
  auto firstKeep = std::make_shared<int>(0);
  std::weak_ptr<int> first = firstKeep;
  std::thread leader(
      [&, keep = std::move(firstKeep)]() mutable { q->Queue(Text(9, "first", 1), std::move(keep), nullptr); });
  ASSERT_TRUE(store_.WaitAppendCalls(1));

  constexpr size_t kTasks = 40;
  constexpr int64_t kChats = 4;
  std::vector<std::weak_ptr<int>> kept;
  for (size_t k = 0; k < kTasks; ++k) {
    auto keep = std::make_shared<int>(0);
    kept.push_back(keep);
    const int64_t chat = static_cast<int64_t>(k) % kChats;
    q->Queue(Text(chat, std::to_string(k), 100 + static_cast<int64_t>(k)), std::move(keep), nullptr);
  }
  EXPECT_EQ(q->Waiting(), kTasks);
  EXPECT_TRUE(Taken().empty());
  for (const auto& w : kept) EXPECT_FALSE(w.expired());
  EXPECT_FALSE(first.expired());
  EXPECT_EQ(store_.Appends(), std::vector<size_t>{1});

  store_.OpenAppend();
  leader.join();
  EXPECT_EQ(store_.Appends(), (std::vector<size_t>{1, kTasks})) << "the first task wrote the rest before it returned";
  EXPECT_EQ(q->Waiting(), 0u);
  EXPECT_TRUE(first.expired());
  for (const auto& w : kept) EXPECT_TRUE(w.expired());
  const auto d = Taken();
  ASSERT_EQ(d.size(), 1u + kTasks);
  std::map<int64_t, std::vector<int>> order;
  std::map<int64_t, int64_t> lastId;
  for (const auto& r : d) {
    if (r.chat == 9) continue;
    order[r.chat].push_back(std::stoi(r.text));
    EXPECT_GT(r.id, lastId[r.chat]);
    lastId[r.chat] = r.id;
  }
  for (int64_t chat = 0; chat < kChats; ++chat) {
    std::vector<int> want;
    for (size_t k = static_cast<size_t>(chat); k < kTasks; k += kChats) want.push_back(static_cast<int>(k));
    EXPECT_EQ(order[chat], want) << "chat " << chat;
  }
  q->Stop();
}

// A write that fails leaves its replies (and their updates) waiting: the task
// goes on, later replies queue behind them without a write of their own, and
// the writer stores them all in their order once the store answers. A
// command's second reply, written apart from its first, is stored under the
// claim the first write won.
TEST_F(GroupCommitTest, AFailedWriteIsTriedAgainByTheWriterWithNothingFinishedBeforeAndOrderKept) {
  auto q = Make();
  ASSERT_FALSE(q->Start());
  q->Queue(Text(1, "first of update 7", 7), nullptr, nullptr);
  ASSERT_EQ(Taken().size(), 1u);

  store_.failAppend = true;
  auto keepA = std::make_shared<int>(0);
  auto keepB = std::make_shared<int>(0);
  std::weak_ptr<int> a = keepA, b = keepB;
  q->Queue(Text(1, "second of update 7", 7), std::move(keepA), nullptr);
  const size_t failedWrites = store_.Appends().size();
  q->Queue(Text(1, "of update 8", 8), std::move(keepB), nullptr);
  EXPECT_EQ(store_.Appends().size(), failedWrites) << "nobody writes past a failed write";
  EXPECT_EQ(Taken().size(), 1u);
  EXPECT_FALSE(a.expired());
  EXPECT_FALSE(b.expired());
  EXPECT_EQ(q->Waiting(), 2u);
  EXPECT_GE(q->Stats().storeErrors, 1u);

  store_.failAppend = false;
  ASSERT_TRUE(Eventually([&] { return a.expired() && b.expired(); }));
  const auto d = Taken();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[1].text, "second of update 7");
  EXPECT_EQ(d[2].text, "of update 8");
  EXPECT_LT(d[1].id, d[2].id);
  EXPECT_EQ(q->Stats().lostClaims, 0u);
  // The tasks write their own again.
  const size_t writes = store_.Appends().size();
  q->Queue(Text(1, "after", 9), nullptr, nullptr);
  EXPECT_EQ(store_.Appends().size(), writes + 1);
  EXPECT_EQ(Taken().size(), 4u);
  q->Stop();
}

// The writer's removal of a chat's sent reply hangs; the check of the chat's
// next reply removes it too and lets the next reply go at once (no wait for a
// retry); the writer's removal then finds it gone.
TEST_F(GroupCommitTest, TheCheckRemovesASentReplyWhoseRemovalTheWriterHasInFlight) {
  auto q = Make();
  ASSERT_FALSE(q->Start());
  q->Queue(Text(1, "a", 1), nullptr, nullptr);
  q->Queue(Text(1, "b", 2), nullptr, nullptr);
  const auto d = Taken();
  ASSERT_EQ(d.size(), 2u);
  store_.CloseMarkSent();
  q->Settled(1, d[0].id);
  ASSERT_TRUE(store_.WaitMarkSentCalls(1));
  auto [verdicts, err] = q->CheckSend({d[1].id});
  ASSERT_FALSE(err);
  EXPECT_EQ(verdicts, (std::vector<std::pair<int64_t, SendVerdict>>{{d[1].id, SendVerdict::kSend}}));
  EXPECT_EQ(memory_.Stats().value.depth, 1u) << "the sent reply is gone before the next goes out";
  store_.OpenMarkSent();
  q->Settled(1, d[1].id);
  ASSERT_TRUE(Eventually([&] { return memory_.Stats().value.depth == 0; }));
  q->Stop();
}

}  // namespace
}  // namespace tessera::send
