// getUpdates one step at a time (PollOnce, DispatchOnce): the in-flight bound
// and its limit, the offset that confirms only finished updates, poison
// updates, unreadable answers, stalls, the poll backoff.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "support/memory_reply_store.h"
#include "tessera/delivery/backoff.h"
#include "tessera/intake/inflight.h"
#include "tessera/intake/poll.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBotApi;

nlohmann::json TextUpdate(const std::string& text) { return {{"message", FakeBotApi::TextMessage(text)}}; }

class PollTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::FreshTempDir("tessera-poll");
    tessera::BotSettings s = testsupport::SettingsFor(api_, dir_);
    bot_ = tessera::NewBot(s);
    // Polls answer at once when nothing waits.
    bot_->Poller().SetTimings(0, 10s);
    bot_->AddMiddleware({tessera::NewMiddleware("ids")
                             .SetExecutor([this](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                               std::lock_guard lock(mu_);
                               dispatched_.push_back(ctx.Update->UpdateID);
                             })
                             .Build()});
  }
  void TearDown() override {
    DispatchAll();
    bot_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string MainLog() const { return testsupport::ReadText(dir_ / "main.log"); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::vector<int64_t> Dispatched() {
    bot_->WaitForIdle();
    std::lock_guard lock(mu_);
    return dispatched_;
  }
  void DispatchAll() {
    while (bot_->DispatchOnce()) {
    }
    bot_->WaitForIdle();
  }
  // Waits (bounded) until exactly n updates are unfinished.
  bool WaitInFlight(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bot_->Stats().inFlight != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  nlohmann::json LastPoll() const { return api_.Requests("getUpdates").back().body; }

  FakeBotApi api_;
  std::filesystem::path dir_;
  std::unique_ptr<tessera::Bot> bot_;
  std::mutex mu_;
  std::vector<int64_t> dispatched_;  // guarded by mu_
};

TEST_F(PollTest, FirstPollAsksForAFullBatchFromTheStart) {
  auto [updates, err] = bot_->Updates();
  EXPECT_FALSE(err);
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(bot_->Poller().Offset(), 0);
  EXPECT_EQ(
      LastPoll(),
      (nlohmann::json{{"allowed_updates", nlohmann::json::array()}, {"limit", 100}, {"offset", 0}, {"timeout", 0}}));
}

// Regression: the offset passed an update as soon as it was queued, so a
// crash lost every update queued or running.
TEST_F(PollTest, OffsetPassesAnUpdateOnlyOnceEveryTaskItStartedHasEnded) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  bot_->AddMiddleware({tessera::NewMiddleware("slow")
                           .SetAsync(true)
                           .SetExecutor([&](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                             if (ctx.Msg->Text != "slow") return;
                             std::unique_lock lock(gateMu);
                             gateCv.wait(lock, [&] { return open; });
                           })
                           .Build()});
  auto ids = api_.PushUpdates({TextUpdate("slow"), TextUpdate("fast"), TextUpdate("fast")});
  auto [taken, err] = bot_->Updates();
  ASSERT_FALSE(err);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(bot_->Poller().Offset(), ids[0]) << "nothing finished yet";
  EXPECT_EQ(bot_->Stats().inFlight, 3u);
  EXPECT_EQ(bot_->Stats().queueDepth, 3u);
  while (bot_->DispatchOnce()) {
  }
  // "slow" still runs its asynchronous middleware task; the others end soon.
  ASSERT_TRUE(WaitInFlight(1));
  EXPECT_EQ(bot_->Poller().Offset(), ids[0]);

  // The Bot API sends the three again; none is taken twice, and the poller
  // waits for a finish before it asks again.
  auto again = bot_->Poller().PollOnce();
  EXPECT_FALSE(again.err);
  EXPECT_TRUE(again.untilFinish);
  EXPECT_EQ(bot_->Stats().queueDepth, 0u);
  EXPECT_EQ(LastPoll()["offset"], ids[0]);

  {
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  bot_->WaitForIdle();
  EXPECT_EQ(bot_->Poller().Offset(), ids[2] + 1);
  const tessera::BotStats stats = bot_->Stats();
  EXPECT_EQ(stats.updatesReceived, 3u);
  EXPECT_EQ(stats.updatesHandled, 3u);
  EXPECT_EQ(stats.inFlight, 0u);
  EXPECT_EQ(Dispatched(), (std::vector<int64_t>{ids[0], ids[1], ids[2]}));
}

TEST_F(PollTest, AsksForNoMoreThanTheRoomLeft) {
  std::vector<nlohmann::json> burst;
  for (int i = 0; i < 200; ++i) burst.push_back(TextUpdate("x"));
  auto ids = api_.PushUpdates(burst);
  ASSERT_FALSE(bot_->Updates().err);
  EXPECT_EQ(bot_->Stats().inFlight, 100u);
  // The window of known ids is full: no request at all until one finishes.
  const size_t polls = api_.RequestCount("getUpdates");
  EXPECT_TRUE(bot_->Poller().PollOnce().untilFinish);
  EXPECT_EQ(api_.RequestCount("getUpdates"), polls);

  // No task of their own: each is finished once dispatched.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(bot_->DispatchOnce());
  auto [more, err] = bot_->Updates();
  ASSERT_FALSE(err);
  ASSERT_EQ(more.size(), 60u);
  EXPECT_EQ(more[0]->UpdateID, ids[100]);
  EXPECT_EQ(LastPoll()["offset"], ids[60]);
  EXPECT_EQ(LastPoll()["limit"], 100);
  DispatchAll();

  // Updates handed in from outside take room too: the limit shrinks to what is left.
  for (size_t i = 0; i < tessera::kMaxInFlight - 10; ++i) {
    ASSERT_FALSE(bot_->Submit(std::make_shared<const tessera::Update>(), nullptr));
  }
  auto [some, someErr] = bot_->Updates();
  ASSERT_FALSE(someErr);
  EXPECT_EQ(LastPoll()["limit"], 10);
  EXPECT_EQ(some.size(), 10u);
  EXPECT_EQ(bot_->Stats().inFlight, tessera::kMaxInFlight);
  auto busy = bot_->Submit(std::make_shared<const tessera::Update>(), nullptr);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->Kind(), utils::ErrorKind::kBusy);
  DispatchAll();
  EXPECT_EQ(bot_->Stats().inFlight, 0u);
}

// Regression: one update that did not decode failed the whole poll, and the
// offset never passed it, so no later update was ever answered.
TEST_F(PollTest, UpdateThatDoesNotDecodeIsSkippedAndLoggedOnce) {
  const int64_t first = api_.PushText("a");
  auto bad = api_.PushUpdates({{{"message", {{"message_id", 1}, {"text", 123}}}}, {{"message", "not an object"}}});
  const int64_t last = api_.PushText("b");
  auto [taken, err] = bot_->Updates();
  EXPECT_FALSE(err);
  ASSERT_EQ(taken.size(), 2u);
  DispatchAll();
  EXPECT_EQ(bot_->Poller().Offset(), last + 1);
  EXPECT_EQ(Dispatched(), (std::vector<int64_t>{first, last}));
  EXPECT_EQ(bot_->Stats().updatesSkipped, 2u);
  const std::string log = MainLog();
  EXPECT_EQ(Count(log, "update " + std::to_string(bad[0]) + " does not decode, skipped"), 1u) << log;
  EXPECT_EQ(Count(log, "update " + std::to_string(bad[1]) + " does not decode, skipped"), 1u) << log;
  EXPECT_NE(log.find("\"text\":123"), std::string::npos);
}

TEST_F(PollTest, PoisonLogLineShowsAtMost500BytesOfTheUpdate) {
  api_.PushUpdate({{"message", {{"text", 1}, {"caption", std::string(2000, 'z')}}}});
  ASSERT_FALSE(bot_->Updates().err);
  const std::string log = MainLog();
  EXPECT_NE(log.find("does not decode, skipped"), std::string::npos);
  EXPECT_EQ(log.find(std::string(501, 'z')), std::string::npos);
  EXPECT_EQ(bot_->Poller().Offset(), 2);
}

// Regression: a lone \ud800 in one update made every answer unreadable, for ever.
TEST_F(PollTest, UnreadableAnswerIsAskedForUpdateByUpdateAndOnlyTheBadOneSkipped) {
  const int64_t before = api_.PushText("before");
  const int64_t bad = before + 1;
  api_.PushRawUpdate(bad, R"({"update_id":)" + std::to_string(bad) +
                              R"(,"message":{"message_id":9,"chat":{"id":1},"text":"\ud800"}})");
  const int64_t after = api_.PushText("after");
  for (int i = 0; i < 20 && bot_->Poller().Offset() <= after; ++i) {
    bot_->Poller().PollOnce();
    DispatchAll();
  }
  EXPECT_EQ(bot_->Poller().Offset(), after + 1);
  EXPECT_EQ(Dispatched(), (std::vector<int64_t>{before, after}));
  EXPECT_EQ(Count(MainLog(), "update " + std::to_string(bad) + " cannot be read, skipped"), 1u);
  size_t single = 0;
  for (const auto& r : api_.Requests("getUpdates")) single += r.body["limit"] == 1 ? 1 : 0;
  EXPECT_GE(single, 3u);
  EXPECT_EQ(LastPoll()["limit"], 100) << "back to batches once the bad one is passed";
}

TEST_F(PollTest, UnreadableAnswerWithoutAnUpdateIsAnOrdinaryFailure) {
  api_.PushText("kept");
  api_.RawNext("getUpdates", 5, "<html>502 Bad Gateway</html>", 502);
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 5; ++i) waits.push_back(bot_->Poller().PollOnce().wait);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms, 8000ms}));
  EXPECT_EQ(bot_->Stats().updatesSkipped, 0u);
  EXPECT_EQ(bot_->Updates().value.size(), 1u);
}

// Regression: a getUpdates that stalled (connection open, no bytes) silenced the bot for 90 s.
// An update whose id cannot be confirmed (no offset passes INT64_MAX) comes
// back with every poll: alone, it must neither make the poller ask again at
// once nor repeat its line; the next real update's confirmation drops it.
TEST_F(PollTest, UnconfirmableUpdateAloneSlowsThePollsAndIsDroppedByTheNextOne) {
  const int64_t slot = api_.NextUpdateId();
  api_.PushRawUpdate(slot, R"({"update_id":9223372036854775807,"message":{"message_id":1,"text":"x"}})");
  for (int i = 0; i < 3; ++i) {
    const tessera::Poller::Outcome out = bot_->Poller().PollOnce();
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.wait, 1000ms);
    EXPECT_TRUE(out.untilFinish);
  }
  EXPECT_EQ(Count(MainLog(), "update 9223372036854775807 refused"), 1u) << MainLog();
  const int64_t next = api_.PushText("next");
  ASSERT_FALSE(bot_->Poller().PollOnce().err);
  DispatchAll();
  EXPECT_EQ(Dispatched(), std::vector<int64_t>{next});
  EXPECT_EQ(bot_->Poller().Offset(), next + 1);
  bot_->Poller().PollOnce();
  EXPECT_TRUE(api_.Unconfirmed().empty());
  EXPECT_EQ(Count(MainLog(), "update 9223372036854775807 refused"), 1u);
}

TEST_F(PollTest, StalledPollIsAbandonedAfterItsTimeoutAndAMargin) {
  bot_->Poller().SetTimings(1, 200ms);
  api_.SlowNext("getUpdates", 1, std::chrono::hours(1));
  auto stalled = bot_->Poller().PollOnce();
  ASSERT_TRUE(stalled.err);
  EXPECT_EQ(stalled.err->Message(), "getUpdates: no answer within 1 s, given up");
  api_.PushText("a");
  EXPECT_EQ(bot_->Updates().value.size(), 1u);
}

// Regression: an answer with more updates than the limit asked for (a proxy
// that ignores it) overflowed the update queue; the updates it could not
// queue stayed taken and unfinished, so the offset never passed them and
// intake stopped for good ("update N not queued: queue full").
TEST_F(PollTest, AnAnswerLargerThanAskedTakesOnlyWhatWasAskedFor) {
  std::vector<nlohmann::json> updates;
  std::vector<int64_t> want;
  for (int64_t id = 1; id <= 300; ++id) {
    updates.push_back({{"update_id", id}, {"message", FakeBotApi::TextMessage("u")}});
    want.push_back(id);
  }
  api_.PushUpdates(updates);
  api_.RawNext("getUpdates", 1, nlohmann::json{{"ok", true}, {"result", updates}}.dump());
  const auto first = bot_->Poller().PollOnce();
  EXPECT_FALSE(first.err);
  EXPECT_EQ(LastPoll()["limit"], 100);
  EXPECT_EQ(bot_->Stats().inFlight, 100u) << "the rest come again";
  for (int i = 0; i < 20; ++i) {
    DispatchAll();
    if (Dispatched().size() >= want.size()) break;
    bot_->Poller().PollOnce();
  }
  EXPECT_EQ(Dispatched(), want) << "every update handled once, in order";
  EXPECT_EQ(Count(MainLog(), "not queued"), 0u);
}

TEST(PollBackoffTest, Table) {
  struct Case {
    int failures;
    std::optional<int64_t> retryAfter;
    std::chrono::milliseconds want;
  } cases[] = {
      {0, std::nullopt, 0ms},
      {1, std::nullopt, 500ms},
      {2, std::nullopt, 1000ms},
      {3, std::nullopt, 2000ms},
      {7, std::nullopt, 30000ms},
      {8, std::nullopt, 30000ms},
      {1000, std::nullopt, 30000ms},
      {1, 7, 7000ms},
      {7, 5, 30000ms},
      {1, 0, 500ms},
      {8, 120, 120000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(tessera::PollBackoff(c.failures, c.retryAfter), c.want);
  }
}

TEST_F(PollTest, PollOnceBacksOffAndResetsAfterASuccess) {
  std::vector<bool> observed;
  bot_->SetPollObserver([&](bool ok) { observed.push_back(ok); });
  api_.FailNext("getUpdates", 3, 401, "Unauthorized");
  EXPECT_EQ(bot_->Poller().PollOnce().wait, 500ms);
  EXPECT_EQ(bot_->Poller().PollOnce().wait, 1000ms);
  auto third = bot_->Poller().PollOnce();
  EXPECT_EQ(third.wait, 2000ms);
  ASSERT_TRUE(third.err);
  EXPECT_EQ(third.err->Message(), "[401] Unauthorized");
  api_.PushText("a");
  auto ok = bot_->Poller().PollOnce();
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.wait, 0ms);
  api_.FailNext("getUpdates", 1, 502, "Bad Gateway");
  EXPECT_EQ(bot_->Poller().PollOnce().wait, 500ms);
  EXPECT_EQ(observed, (std::vector<bool>{false, false, false, true, false}));
  DispatchAll();
}

// The handled marks' look-up asks only for updates an earlier run (or another
// poller) may have handled: those of the answers up to the first short one
// (which held every update waiting) and, after a failed poll, up to the next.
TEST_F(PollTest, HandledMarksAreLookedUpUntilAShortAnswerAndAgainAfterAFailedPoll) {
  struct CountingStore : tessera::send::MemoryReplyStore {
    utils::Result<std::vector<int64_t>> Handled(const std::vector<int64_t>& ids) override {
      std::lock_guard lock(mu);
      asked.insert(asked.end(), ids.begin(), ids.end());
      return MemoryReplyStore::Handled(ids);
    }
    std::vector<int64_t> Asked() {
      std::lock_guard lock(mu);
      return asked;
    }
    std::mutex mu;
    std::vector<int64_t> asked;  // guarded by mu
  };
  auto store = std::make_shared<CountingStore>();
  bot_->SetReplyStore(store);
  // Left by an earlier run: the first was handled, not confirmed.
  const auto left = api_.PushUpdates({TextUpdate("a"), TextUpdate("b")});
  ASSERT_FALSE(store->MarkHandled({left[0]}));
  auto [first, err] = bot_->Updates();
  ASSERT_FALSE(err);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->UpdateID, left[1]) << "the handled one is passed over";
  EXPECT_EQ(store->Asked(), left);
  DispatchAll();

  // Made after that short answer: no earlier delivery to look for.
  const auto later = api_.PushUpdates({TextUpdate("c")});
  ASSERT_EQ(bot_->Updates().value.size(), 1u);
  EXPECT_EQ(store->Asked(), left);
  DispatchAll();

  // A failed poll (a 409: another poller may take updates meanwhile): the
  // next answers are looked up again, and a handled one is passed over.
  api_.FailNext("getUpdates", 1, 409, "Conflict: terminated by other getUpdates request");
  EXPECT_FALSE(bot_->Poller().PollOnce().err) << "a 409 is logged apart";
  const auto meanwhile = api_.PushUpdates({TextUpdate("d"), TextUpdate("e")});
  ASSERT_FALSE(store->MarkHandled({meanwhile[1]}));
  auto [after, afterErr] = bot_->Updates();
  ASSERT_FALSE(afterErr);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->UpdateID, meanwhile[0]);
  EXPECT_EQ(store->Asked(), (std::vector<int64_t>{left[0], left[1], meanwhile[0], meanwhile[1]}));
  DispatchAll();
  const auto last = api_.PushUpdates({TextUpdate("f")});
  ASSERT_EQ(bot_->Updates().value.size(), 1u);
  EXPECT_EQ(store->Asked().size(), 4u);
  DispatchAll();
  EXPECT_EQ(Dispatched(), (std::vector<int64_t>{left[1], later[0], meanwhile[0], last[0]}));
}

TEST_F(PollTest, RateLimitIsHonoured) {
  api_.RateLimitNext("getUpdates", 1, 7);
  auto out = bot_->Poller().PollOnce();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Message().rfind("[429] ", 0), 0u);
  EXPECT_EQ(out.wait, 7000ms);
}

// Regression: the watchdog was fed by polls only, so a poller that waited for
// room under the in-flight bound (every update's command stuck, as when they
// all wait for their database) showed the bot dead.
TEST(PollLoopTest, BeatsWhileTheInFlightBoundHoldsItsPolls) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // guarded by mu
  std::atomic<int> beats{0};
  testsupport::BotHarness harness([&](tessera::Bot& bot) {
    bot.SetHeartbeatObserver([&] { ++beats; });
    bot.AddPlugins({tessera::NewPlugin("stuck")
                        .Command(
                            [&](const tessera::MsgContext&, const tessera::DatabaseContext&) {
                              std::unique_lock lock(mu);
                              cv.wait(lock, [&] { return release; });
                            },
                            "stuck")
                        .Build()});
  });
  // Whatever ends the test, the stuck commands end with it.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
    }
  } releaseAtEnd{mu, cv, release};
  // The stuck update at the offset keeps the window of known ids at one batch.
  std::vector<nlohmann::json> burst(tessera::kMaxPollBatch + 10, TextUpdate("!stuck"));
  harness.Api().PushUpdates(burst);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (harness.Bot().Stats().inFlight < tessera::kMaxPollBatch && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // the bot offers no wait for its in-flight count
  }
  ASSERT_EQ(harness.Bot().Stats().inFlight, tessera::kMaxPollBatch);
  const size_t polls = harness.Api().RequestCount("getUpdates");
  const int before = beats.load();
  std::this_thread::sleep_for(2500ms);  // the poller looks for room once a second
  EXPECT_EQ(harness.Api().RequestCount("getUpdates"), polls) << "polled with no room";
  EXPECT_GE(beats.load() - before, 2);
}

TEST_F(PollTest, StopAbortsTheLongPollAndTakesNothing) {
  bot_->Poller().SetTimings(30, 10s);
  std::thread poll([&] { bot_->Poller().PollOnce(); });
  ASSERT_TRUE(api_.WaitForRequests("getUpdates", 1, 5s));
  const auto start = std::chrono::steady_clock::now();
  bot_->Stop();
  poll.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  api_.PushText("a");
  EXPECT_TRUE(bot_->Updates().value.empty());
}

}  // namespace
