// The durable outgoing queue over the in-memory store: nothing reaches the
// sending queue before it is stored, a chat without room waits in the store
// and keeps its order, a full store refuses commands and tells the player
// once, a second delivery's replies are not stored, what an earlier run left
// goes out first and in order, and settled replies leave the store.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <atomic>
#include <filesystem>

#include "support/memory_reply_store.h"
#include "tessera/durability/durable_replies.h"
#include "tessera/ops/logger.h"

namespace tessera::send {
namespace {

using namespace std::chrono_literals;

// The in-memory store behind a switch: while down, nothing of it answers.
class SwitchedStore final : public ReplyStore {
 public:
  explicit SwitchedStore(ReplyStore& inner) : in_(inner) {}
  std::atomic<bool> down{false};
  // Marks hang this long before they fail (a statement waiting out an outage).
  std::atomic<int> hangMs{0};
  // What RepliesOfTransaction answers (nullopt: not known yet), and how often it was asked.
  std::mutex txMu;
  std::optional<std::vector<StoredReply>> txRows;
  int txAsked = 0;

  utils::Status Append(std::vector<StoredReply>& r, const std::vector<int64_t>& u) override {
    return down ? Down() : in_.Append(r, u);
  }
  utils::Status MarkSent(const std::vector<int64_t>& ids, const std::string& owner) override {
    if (hangMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(hangMs.load()));
      return Down();
    }
    return down ? Down() : in_.MarkSent(ids, owner);
  }
  utils::Status MarkFailed(int64_t id) override { return down ? Down() : in_.MarkFailed(id); }
  utils::Status RenewLease(const std::string& o, std::chrono::milliseconds l) override {
    return down ? Down() : in_.RenewLease(o, l);
  }
  utils::Status EndLease(const std::string& o) override { return down ? Down() : in_.EndLease(o); }
  utils::Result<std::vector<StoredReply>> TakeOver(const std::string& o) override {
    if (down) return {{}, Down()};
    return in_.TakeOver(o);
  }
  utils::Result<std::vector<StoredReply>> Next(const std::string& o, int64_t a, size_t l) override {
    if (down) return {{}, Down()};
    return in_.Next(o, a, l);
  }
  utils::Result<std::vector<StoredReply>> NextOfChat(const std::string& o, int64_t c, int64_t a, size_t l) override {
    if (down) return {{}, Down()};
    return in_.NextOfChat(o, c, a, l);
  }
  utils::Result<std::vector<std::pair<int64_t, SendVerdict>>> CheckSend(const std::string& o,
                                                                        const std::vector<int64_t>& ids,
                                                                        std::chrono::milliseconds m,
                                                                        const std::vector<int64_t>& sent) override {
    if (down) return {{}, Down()};
    return in_.CheckSend(o, ids, m, sent);
  }
  utils::Result<std::optional<std::vector<StoredReply>>> RepliesOfTransaction(const std::string&,
                                                                              const std::string& txid) override {
    std::lock_guard lock(txMu);
    ++txAsked;
    if (down) return {std::nullopt, Down()};
    if (txid != "tx-1") return {std::vector<StoredReply>{}, utils::Ok()};  // any other did not commit
    return {txRows, utils::Ok()};
  }
  utils::Result<size_t> CountOwned(const std::string& o) override {
    if (down) return {0, Down()};
    return in_.CountOwned(o);
  }
  utils::Result<ReplyStoreStats> Stats() override {
    if (down) return {{}, Down()};
    return in_.Stats();
  }
  utils::Status MarkHandled(const std::vector<int64_t>& u) override { return down ? Down() : in_.MarkHandled(u); }
  utils::Result<std::vector<int64_t>> Handled(const std::vector<int64_t>& u) override {
    if (down) return {{}, Down()};
    return in_.Handled(u);
  }
  utils::Result<size_t> PruneHandled(std::chrono::milliseconds a) override {
    if (down) return {0, Down()};
    return in_.PruneHandled(a);
  }

 private:
  static utils::Error Down() { return utils::Error("the store is away", utils::ErrorKind::kBroken); }
  ReplyStore& in_;
};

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
  // The sending queue takes room_ replies per chat at most (unbounded when unset).
  std::unique_ptr<DurableReplies> Make(ReplyStore* store, DurableLimits limits = {}, std::string owner = "me") {
    return std::make_unique<DurableReplies>(store, owner, limits, *logger_,
                                            [this](const Reply& r, int64_t id, const UpdateScope*) {
                                              std::lock_guard lock(mu_);
                                              if (room_ && inQueue_[r.chat] >= *room_) return false;
                                              ++inQueue_[r.chat];
                                              delivered_.push_back({r.chat, r.params.value("text", ""), id});
                                              return true;
                                            });
  }
  // The sending queue is done with the reply: room for another.
  void Send(DurableReplies& q, const Delivered& d) {
    {
      std::lock_guard lock(mu_);
      --inQueue_[d.chat];
    }
    q.Settled(d.chat, d.id);
  }
  std::vector<std::string> TextsOf(int64_t chat) {
    std::vector<std::string> out;
    for (const auto& d : Taken()) {
      if (d.chat == chat) out.push_back(d.text);
    }
    return out;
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
  std::optional<size_t> room_;
  std::map<int64_t, size_t> inQueue_;
  std::vector<Delivered> delivered_;
  std::vector<std::string> lines_;
};

TEST_F(DurableRepliesTest, RepliesAreHandedOnOnceStoredAndTheUpdateWaitsForIt) {
  auto q = Make(&store_);
  ASSERT_FALSE(q->Start());
  auto keep = std::make_shared<int>(1);
  std::weak_ptr<int> watch = keep;
  q->Queue(Text(1, "a", 10), keep, nullptr);
  q->Queue(Text(1, "b", 10), keep, nullptr);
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

// A chat whose sending queue is full is not refused: its replies wait in the
// store, a newer one (even from a change) waits behind them, and they come
// back in order as the queue makes room; other chats are not held back.
TEST_F(DurableRepliesTest, ChatWithoutRoomWaitsInTheStoreAndKeepsItsOrder) {
  room_ = 2;
  auto q = Make(&store_);
  ASSERT_FALSE(q->Start());
  for (int i = 0; i < 5; ++i) q->Queue(Text(1, "q" + std::to_string(i), 100 + i), nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return store_.Stats().value.depth == 5; }));
  std::vector<Reply> change{Text(1, "change", 200)};
  std::vector<StoredReply> rows;
  ASSERT_FALSE(q->Admit(change, rows));
  ASSERT_FALSE(store_.Append(rows));
  q->Committed(change, rows, nullptr);
  q->Queue(Text(2, "other chat"), nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return TextsOf(2).size() == 1; }));
  EXPECT_EQ(TextsOf(1), (std::vector<std::string>{"q0", "q1"}));
  EXPECT_EQ(q->Stats().refused, 0u);
  EXPECT_EQ(q->Stats().parked, 1u);

  // Each reply the sending queue finishes makes room for the next stored one.
  for (size_t sent = 0; sent < 6; ++sent) {
    ASSERT_TRUE(Eventually([&] { return Taken().size() > sent + 1; })) << sent;
    auto d = Taken();
    size_t i = 0, seen = 0;
    for (; i < d.size(); ++i) {
      if (d[i].chat == 1 && seen++ == sent) break;
    }
    ASSERT_LT(i, d.size());
    Send(*q, d[i]);
  }
  EXPECT_EQ(TextsOf(1), (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4", "change"}));
  ASSERT_TRUE(Eventually([&] { return q->Stats().parked == 0; }));
  q->Stop();
  EXPECT_EQ(store_.Stats().value.depth, 1u);  // "other chat", never settled
}

// Past REPLY_QUEUE_LIMIT a change is refused before any effect with the
// player's text, its error reply becomes the one refusal the player gets, and
// a reply outside a change is replaced by that text; each refusal is counted.
TEST_F(DurableRepliesTest, FullStoreRefusesCommandsAndTellsThePlayerOnce) {
  auto q = Make(&store_, DurableLimits{100, 2});
  ASSERT_FALSE(q->Start());
  std::vector<Reply> two{Text(1, "x", 1), Text(1, "y", 1)};
  std::vector<StoredReply> rows;
  ASSERT_FALSE(q->Admit(two, rows));
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_FALSE(store_.Append(rows));
  q->Committed(two, rows, nullptr);

  std::vector<Reply> refused{Text(1, "pay", 2)};
  auto err = q->Admit(refused, rows);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), kRepliesRefusedText);
  q->Queue(Text(1, "error reply of update 2", 2), nullptr, nullptr);  // what ctx.Error makes of it
  q->Queue(Text(1, "more of update 2", 2), nullptr, nullptr);
  q->Queue(Text(3, "help", 3), nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return Taken().size() == 4; }));
  const auto d = Taken();
  EXPECT_EQ(d[2].text, kRepliesRefusedText);
  EXPECT_EQ(d[2].id, 0);  // not stored: the store is what is full
  EXPECT_EQ(d[3].chat, 3);
  EXPECT_EQ(d[3].text, kRepliesRefusedText);
  EXPECT_EQ(q->Stats().refused, 2u);
  EXPECT_EQ(store_.Stats().value.depth, 2u);
  EXPECT_TRUE(q->Handled({2, 3}).empty());  // refused updates are not marked handled
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);  // rate-limited
  EXPECT_NE(lines[0].find("the reply store holds 2 replies (limit 2)"), std::string::npos) << lines[0];

  // Once sent, there is room again.
  Send(*q, d[0]);
  Send(*q, d[1]);
  ASSERT_TRUE(Eventually([&] { return store_.Stats().value.depth == 0; }));
  q->Queue(Text(3, "help again", 4), nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return TextsOf(3).size() == 2; }));
  EXPECT_EQ(TextsOf(3)[1], "help again");
}

// Two instances handle the same update: the replies of the one whose batch
// comes second are not stored or sent; a reply under its own run's claim is.
TEST_F(DurableRepliesTest, SecondDeliverysRepliesAreNotStored) {
  auto a = Make(&store_, {}, "a");
  auto b = Make(&store_, {}, "b");
  ASSERT_FALSE(a->Start());
  ASSERT_FALSE(b->Start());
  a->Queue(Text(1, "from a", 77), nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return Taken().size() == 1; }));
  b->Queue(Text(1, "from b", 77), nullptr, nullptr);
  Reply claimed = Text(1, "after a change of b", 78);
  claimed.claimed = true;
  ASSERT_FALSE(store_.MarkHandled({78}));
  b->Queue(claimed, nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return b->Stats().lostClaims == 1 && Taken().size() == 2; }));
  EXPECT_EQ(TextsOf(1), (std::vector<std::string>{"from a", "after a change of b"}));
  EXPECT_EQ(store_.Stats().value.depth, 2u);
}

TEST_F(DurableRepliesTest, MemoryModeHandsOnAtOnceAndStoresNothing) {
  auto q = Make(nullptr);
  ASSERT_FALSE(q->Start());
  q->Queue(Text(1, "now"), nullptr, nullptr);
  ASSERT_EQ(Taken().size(), 1u);
  EXPECT_EQ(Taken()[0].id, 0);
  std::vector<Reply> r{Text(1, "tx")};
  std::vector<StoredReply> rows;
  EXPECT_FALSE(q->Admit(r, rows));
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(q->Durable());
  EXPECT_TRUE(q->Handled({1}).empty());
}

}  // namespace
}  // namespace tessera::send

namespace tessera::send {
namespace {

// Sent while the store is away: the marks go to the journal, so the next run
// (the process died before the store answered) does not send them again,
// and a running process writes them once the store is back.
TEST_F(DurableRepliesTest, SentMarksTheStoreCannotTakeAreKeptInTheJournal) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("durable-journal-" + std::to_string(::getpid()) + ".journal"))
          .string();
  std::filesystem::remove(path);
  SwitchedStore store(store_);
  auto open = [&] {
    auto [marks, err] = SentMarkJournal::Open(path);
    EXPECT_FALSE(err);
    return std::move(marks);
  };
  {
    auto q = Make(&store);
    q->UseSentMarkJournal(open());
    ASSERT_FALSE(q->Start());
    for (int i = 0; i < 4; ++i) q->Queue(Text(1, "r" + std::to_string(i), 100 + i), nullptr, nullptr);
    ASSERT_TRUE(Eventually([&] { return Taken().size() == 4; }));
    store.down = true;
    const auto d = Taken();
    // The first mark rides on the next send's check, which fails; the second goes to the writer.
    q->Settled(1, d[0].id);
    EXPECT_TRUE(q->CheckSend({d[1].id}).err);
    q->Settled(1, d[1].id);
    ASSERT_TRUE(Eventually([&] { return open()->Size() == 2; }));
    // The process dies here: nothing of its memory survives (the writer's own attempts fail too).
    q->Stop();
  }
  store.down = false;
  EXPECT_EQ(store_.Stats().value.depth, 4u);
  delivered_.clear();
  {
    auto q = Make(&store);
    q->UseSentMarkJournal(open());
    ASSERT_FALSE(q->Start());
    // Only the two never sent go out again, and the journal is empty.
    const auto d = Taken();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].text, "r2");
    EXPECT_EQ(d[1].text, "r3");
    EXPECT_EQ(open()->Size(), 0u);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // While running: a mark kept in an outage is written once the store answers.
    store.down = true;
    q->Settled(1, d[0].id);
    ASSERT_TRUE(Eventually([&] { return open()->Size() == 1; }));
    store.down = false;
    q->Settled(1, d[1].id);
    ASSERT_TRUE(Eventually([&] { return open()->Size() == 0 && store_.Stats().value.depth == 0; }));

    // A mark whose write hangs (waiting out an outage) is kept long before the write fails.
    q->Queue(Text(1, "late", 200), nullptr, nullptr);
    ASSERT_TRUE(Eventually([&] { return Taken().size() == 3; }));
    store.hangMs = 1500;
    q->Settled(1, Taken()[2].id);
    ASSERT_TRUE(Eventually([&] { return open()->Size() == 1; }));
    store.hangMs = 0;
    q->Stop();
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tessera::send

namespace tessera::send {
namespace {

// The owner lock's session dropped and another live process took the lock in
// that window: this one says so once and sends nothing stored from then on.
TEST_F(DurableRepliesTest, OwnerLockTakenByAnotherProcessStopsSending) {
  std::atomic<int> asked{0};
  std::atomic<bool> mine{true};
  auto q = Make(&store_);
  q->UseOwnerCheck([&]() -> utils::Result<bool> {
    ++asked;
    return {mine.load(), utils::Ok()};
  });
  ASSERT_FALSE(q->Start());
  q->Queue(Text(1, "a", 10), nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return Taken().size() == 1; }));
  const int64_t id = Taken()[0].id;
  q->TickOnce();
  EXPECT_GE(asked.load(), 1);
  EXPECT_EQ(q->CheckSend({id}).value, (std::vector<std::pair<int64_t, SendVerdict>>{{id, SendVerdict::kSend}}));

  mine = false;
  q->TickOnce();
  q->TickOnce();
  EXPECT_EQ(q->CheckSend({id}).value, (std::vector<std::pair<int64_t, SendVerdict>>{{id, SendVerdict::kDrop}}));
  size_t said = 0;
  for (const auto& line : Lines()) said += line.find("took the owner lock") != std::string::npos;
  EXPECT_EQ(said, 1u);
  // The reply stays stored for the process that holds the lock now.
  q->Fenced(1, id);
  q->Stop();
  EXPECT_EQ(store_.Stats().value.depth, 1u);
}

}  // namespace
}  // namespace tessera::send

namespace tessera::send {
namespace {

// A commit whose answer was lost: each writer pass asks about it until the
// store can tell, then the running process sends what the commit stored,
// once; a commit that did not happen sends nothing.
TEST_F(DurableRepliesTest, InDoubtCommitsAreResolvedByLaterPassesAndTheirRepliesSent) {
  SwitchedStore store(store_);
  auto q = Make(&store);
  ASSERT_FALSE(q->Start());
  // What the commit stored (its answer never came back).
  std::vector<StoredReply> rows(2);
  for (int i = 0; i < 2; ++i) {
    rows[i].chat = 3;
    rows[i].method = "sendMessage";
    rows[i].params = R"({"chat_id":3,"text":"pay )" + std::to_string(i) + R"("})";
    rows[i].updateId = 40;
    rows[i].owner = "me";
  }
  ASSERT_FALSE(store_.Append(rows, {40}));
  std::vector<Reply> replies = {Text(3, "pay 0", 40), Text(3, "pay 1", 40)};
  std::vector<StoredReply> admitted;
  ASSERT_FALSE(q->Admit(replies, admitted));
  q->InDoubt("tx-1", replies);
  q->InDoubt("tx-2", {Text(4, "never", 41)});

  store.down = true;  // the outcome cannot be told yet
  q->TickOnce();
  store.down = false;
  q->TickOnce();  // tx-2 rolled back (empty); tx-1 not known yet
  EXPECT_TRUE(Taken().empty());
  {
    std::lock_guard lock(store.txMu);
    EXPECT_EQ(store.txAsked, 4);
    store.txRows = rows;
  }
  q->TickOnce();
  q->TickOnce();  // known now: asked no more, sent once
  const auto d = Taken();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].text, "pay 0");
  EXPECT_EQ(d[1].text, "pay 1");
  EXPECT_EQ(q->Stats().recovered, 2u);
  {
    std::lock_guard lock(store.txMu);
    EXPECT_EQ(store.txAsked, 5);  // tx-1 once more, then neither again
  }
  q->Stop();
}

}  // namespace
}  // namespace tessera::send
