// The check before stored calls go out, on its own thread: a check that
// hangs holds back only the stored calls (the sending thread goes on with the
// rest), the stored calls that come while one check runs are asked about
// together in the next, and the verdicts are kept: a dropped call is never
// sent and is reported, a call told to wait is asked about again and goes once.
// Through the whole bot: a stored reply taken over by another instance while
// it waits for its chat is never sent here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.h"
#include "support/memory_reply_store.h"
#include "tessera/api/bot_api.h"
#include "tessera/delivery/outbox.h"
#include "tessera/ops/logger.h"
#include "tessera/runtime/bot.h"

namespace tessera {
namespace {

using namespace std::chrono_literals;
using Verdicts = std::vector<std::pair<int64_t, send::SendVerdict>>;

// A Bot API in this process that accepts every call at once and keeps its text.
class AcceptingApi final : public BotApi {
 public:
  ApiCall Call(const std::string&, const JsonMap&, const CallOptions&) const override { return {}; }
  std::unique_ptr<ApiLoop> NewLoop() const override { return std::make_unique<Loop>(*this); }

  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  bool WaitForTexts(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return texts_.size() >= n; });
  }

 private:
  class Loop final : public ApiLoop {
   public:
    explicit Loop(const AcceptingApi& api) : api_(api) {}
    void Start(const std::string&, const JsonMap& params, const std::atomic<bool>*, Done done) override {
      {
        std::lock_guard lock(api_.mu_);
        api_.texts_.push_back(params.value("text", ""));
      }
      api_.cv_.notify_all();
      std::lock_guard lock(mu_);
      done_.push_back(std::move(done));
    }
    void Run(std::chrono::milliseconds timeout) override {
      std::deque<Done> done;
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [&] { return woken_ || !done_.empty(); });
        woken_ = false;
        done.swap(done_);
      }
      for (auto& d : done) {
        ApiCall ok;
        ok.result = JsonMap{{"message_id", 1}};
        d(std::move(ok));
      }
    }
    void Wake() override {
      {
        std::lock_guard lock(mu_);
        woken_ = true;
      }
      cv_.notify_all();
    }
    void AbortAll() override {
      std::deque<Done> done;
      {
        std::lock_guard lock(mu_);
        done.swap(done_);
      }
      for (auto& d : done) {
        ApiCall aborted;
        aborted.err = utils::Error("aborted");
        d(std::move(aborted));
      }
    }
    size_t InFlight() const override {
      std::lock_guard lock(mu_);
      return done_.size();
    }

   private:
    const AcceptingApi& api_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Done> done_;
    bool woken_ = false;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> texts_;
};

OutgoingCall Text(const std::string& text, int64_t storeId = 0) {
  OutgoingCall c;
  c.method = "sendMessage";
  c.params = JsonMap{{"chat_id", 1}, {"text", text}};
  c.alone = true;  // one message per call: each check is about its one id
  c.storeId = storeId;
  c.settles = storeId != 0;
  return c;
}

PacingLimits Unpaced() {
  PacingLimits limits;
  limits.chatPerSecond = 1000;
  limits.groupPerMinute = 60000;
  limits.globalPerSecond = 1000;
  limits.burst = 1000;
  return limits;
}

// The check behind a gate: while closed, a check waits in it (as one waits
// for a slow database); every check's ids are kept.
class GatedCheck {
 public:
  Verdicts Check(const std::vector<int64_t>& ids) {
    std::unique_lock lock(mu_);
    if (ids.empty()) return {};  // only the ends of sent calls passed on
    asked_.push_back(ids);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    Verdicts out;
    for (int64_t id : ids) {
      send::SendVerdict v = send::SendVerdict::kSend;
      if (dropped_.count(id)) {
        v = send::SendVerdict::kDrop;
      } else if (auto it = waits_.find(id); it != waits_.end() && it->second > 0) {
        --it->second;
        v = send::SendVerdict::kWait;
      }
      out.emplace_back(id, v);
    }
    return out;
  }
  // id is dropped at every check; waits the first n checks.
  void Drop(int64_t id) {
    std::lock_guard lock(mu_);
    dropped_.insert(id);
  }
  void Wait(int64_t id, int n) {
    std::lock_guard lock(mu_);
    waits_[id] = n;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  bool WaitAsked(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return asked_.size() >= n; });
  }
  std::vector<std::vector<int64_t>> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::set<int64_t> dropped_;
  std::map<int64_t, int> waits_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<std::vector<int64_t>> asked_;
};

struct Reported {
  std::mutex mu;
  std::vector<int64_t> settled;
  std::vector<int64_t> fenced;
};

class OutboxCheckTest : public ::testing::Test {
 protected:
  OutboxCheckTest() {
    outbox_.SetSettledHook([this](int64_t, int64_t id) {
      std::lock_guard lock(reported_.mu);
      reported_.settled.push_back(id);
    });
    outbox_.SetSendCheck(
        [this](const std::vector<int64_t>& ids) {
          return utils::Result<Verdicts>{check_.Check(ids), utils::Ok()};
        },
        [this](int64_t, int64_t id) {
          std::lock_guard lock(reported_.mu);
          reported_.fenced.push_back(id);
        });
  }
  ~OutboxCheckTest() override {
    check_.Open();
    outbox_.Drain(5s);
  }

  std::unique_ptr<Logger> logger_ = CreateLogger();
  AcceptingApi api_;
  GatedCheck check_;
  Reported reported_;
  Outbox outbox_{api_, Unpaced(), RetryPolicy{}, nullptr, *logger_};
};

// While a check hangs, unstored calls of other chats go out; the stored calls
// queued meanwhile (each its own wave) are asked about in one check.
TEST_F(OutboxCheckTest, AHangingCheckHoldsBackOnlyStoredCallsAndTheWavesMeanwhileGoInOneCheck) {
  check_.Close();
  ASSERT_FALSE(outbox_.Enqueue(100, {Text("stored 1", 1)}));
  ASSERT_TRUE(check_.WaitAsked(1));
  for (int64_t chat = 101; chat <= 105; ++chat) {
    ASSERT_FALSE(outbox_.Enqueue(chat, {Text("stored " + std::to_string(chat - 99), chat - 99)}));
  }
  ASSERT_FALSE(outbox_.Enqueue(200, {Text("plain")}));
  // The sending thread was free: the unstored call went out while the check hung.
  ASSERT_TRUE(api_.WaitForTexts(1, 10s));
  EXPECT_EQ(api_.Texts(), std::vector<std::string>{"plain"});

  check_.Open();
  ASSERT_TRUE(api_.WaitForTexts(7, 10s));
  outbox_.WaitIdle();
  const auto asked = check_.Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::vector<int64_t>{1});
  EXPECT_EQ(std::set<int64_t>(asked[1].begin(), asked[1].end()), (std::set<int64_t>{2, 3, 4, 5, 6}));
  std::lock_guard lock(reported_.mu);
  EXPECT_EQ(std::set<int64_t>(reported_.settled.begin(), reported_.settled.end()),
            (std::set<int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(reported_.fenced.empty());
}

// A dropped call is never sent and is reported as fenced; a call told to
// wait is asked about again, keeps its place before its chat's next call,
// and goes out once.
TEST_F(OutboxCheckTest, DroppedCallsAreFencedAndWaitingOnesAreAskedAgainInTheirChatsOrder) {
  check_.Drop(1);
  check_.Wait(2, 1);
  ASSERT_FALSE(outbox_.Enqueue(1, {Text("taken over", 1)}));
  ASSERT_FALSE(outbox_.Enqueue(2, {Text("waits", 2), Text("after it", 3)}));
  ASSERT_TRUE(api_.WaitForTexts(2, 10s));
  outbox_.WaitIdle();
  EXPECT_EQ(api_.Texts(), (std::vector<std::string>{"waits", "after it"}));
  // 2 was asked about twice, and 3 only after 2 had gone.
  std::vector<int64_t> order;
  for (const auto& ids : check_.Asked()) order.insert(order.end(), ids.begin(), ids.end());
  EXPECT_EQ(std::count(order.begin(), order.end(), 2), 2);
  EXPECT_EQ(order.back(), 3);
  std::lock_guard lock(reported_.mu);
  EXPECT_EQ(reported_.fenced, std::vector<int64_t>{1});
  EXPECT_EQ(reported_.settled, (std::vector<int64_t>{2, 3}));
}

// The bot's lease runs out while its second reply waits behind the first
// (slow) one, and another instance takes both over: the first was out
// already; the second is fenced, never sent here, and stays stored for its
// new owner.
TEST(OutboxFenceTest, AStoredReplyTakenOverWhileItWaitsIsNeverSentHere) {
  auto skew = std::make_shared<std::atomic<int64_t>>(0);
  auto store = std::make_shared<send::MemoryReplyStore>(
      [skew] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(skew->load()); });
  testsupport::BotHarnessOptions options;
  options.configure = [store](Bot& bot) {
    bot.AddPlugins({NewPlugin("replies")
                        .Command([](const MsgContext& ctx, const DatabaseContext&) { ctx.Answer(ctx.Text); }, "say")
                        .Build()});
    bot.SetReplyStore(store);
  };
  testsupport::BotHarness harness(options);
  auto& api = harness.Api();
  api.SlowNext("sendMessage", 1, 800ms);
  api.PushUpdate({{"message", testsupport::FakeBotApi::TextMessage("!say first", 1001, "Тест", -32)}});
  ASSERT_TRUE(api.WaitForRequests("sendMessage", 1, 10s));
  api.PushUpdate({{"message", testsupport::FakeBotApi::TextMessage("!say second", 1001, "Тест", -32)}});
  for (int i = 0; i < 1000 && store->Stats().value.depth < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(store->Stats().value.depth, 2u);

  skew->store(60000);
  auto [taken, err] = store->TakeOver("other");
  ASSERT_FALSE(err);
  ASSERT_EQ(taken.size(), 2u);
  // Both leave the outgoing queue: the first once answered, the second once checked.
  for (int i = 0; i < 2000 && harness.Bot().ReplyStats().waiting > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(harness.Bot().ReplyStats().waiting, 0u);
  EXPECT_EQ(api.AcceptedTexts(-32), std::vector<std::string>{"first"});
  auto [left, nextErr] = store->Next("other", 0, 10);
  ASSERT_FALSE(nextErr);
  ASSERT_EQ(left.size(), 2u) << "the first's removal is its new owner's too";
  EXPECT_NE(left[1].params.find("second"), std::string::npos);
}

}  // namespace
}  // namespace tessera
