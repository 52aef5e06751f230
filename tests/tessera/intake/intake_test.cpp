// The one entry of updates: the poller's tickets and the webhook's Submit both
// end in Enter, which refuses once the dispatcher takes nothing more.
#include "tessera/intake/intake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/held_lookup.h"

namespace {

// Carries an id and nothing else: these tests run no command on an update, so no message is
// needed.
tessera::SharedUpdate WithId(int64_t id) {
  auto u = std::make_shared<tessera::Update>();
  u->UpdateID = id;
  return u;
}

TEST(IntakeTest, BothSourcesComeThroughTheOneEntry) {
  tessera::Intake intake;
  // The poller's side takes its ticket itself and passes it in; Submit makes its own. A
  // utils::Status is true when it holds an error, so ASSERT_FALSE means accepted.
  ASSERT_FALSE(intake.Enter(WithId(5), intake.Tickets().TakePolled(5)));
  ASSERT_FALSE(intake.Submit(WithId(900), nullptr));
  ASSERT_EQ(intake.Updates().Length(), 2u);
  EXPECT_EQ(intake.Updates().Dequeue().update->UpdateID, 5);
  tessera::TakenUpdate submitted = intake.Updates().Dequeue();
  EXPECT_EQ(submitted.update->UpdateID, 900);
  EXPECT_EQ(submitted.ticket->id, 900);
  EXPECT_FALSE(submitted.ticket->polled) << "a submitted update never moves the offset";
  // Taking an update off the queue does not finish it; its ticket counts until it is released.
  EXPECT_EQ(intake.Tickets().Unfinished(), 2u);
}

TEST(IntakeTest, RefusesWhenStoppingAndOnceClosed) {
  struct Case {
    const char* name;
    bool stopping, closed;
    bool submitRefused, enterRefused;
  } cases[] = {
      {"running", false, false, false, false},
      {"stopping: the webhook gets its 503, the poller's last batch still enters", true, false, true, false},
      {"closed: nothing enters", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessera::Intake intake;
    if (c.stopping) intake.StopTaking();
    if (c.closed) intake.Close();
    const utils::Status submitted = intake.Submit(WithId(1), nullptr);
    EXPECT_EQ(static_cast<bool>(submitted), c.submitRefused);
    if (submitted) {
      EXPECT_EQ(submitted->Kind(), utils::ErrorKind::kBusy);
      EXPECT_EQ(intake.Tickets().Unfinished(), 0u) << "a refused Submit takes no ticket";
    }
    const utils::Status entered = intake.Enter(WithId(2), intake.Tickets().TakePolled(2));
    EXPECT_EQ(static_cast<bool>(entered), c.enterRefused);
  }
}

TEST(IntakeTest, SubmitIsRefusedAtTheInFlightBound) {
  tessera::Intake intake;
  // The ids must differ: a repeated id that is still running joins the first delivery and takes no
  // ticket, so it would not fill the bound. The -1 below is a new id for the same reason.
  for (size_t i = 0; i < tessera::kMaxInFlight; ++i) {
    ASSERT_FALSE(intake.Submit(WithId(static_cast<int64_t>(i)), nullptr)) << i;
  }
  const utils::Status full = intake.Submit(WithId(-1), nullptr);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Kind(), utils::ErrorKind::kBusy);
  EXPECT_EQ(intake.Updates().Length(), tessera::kMaxInFlight);
}

TEST(IntakeTest, AHandledUpdateSubmittedAgainIsFinishedWithoutRunning) {
  tessera::Intake intake;
  intake.SetHandledLookup([](const std::vector<int64_t>& ids) {
    std::vector<int64_t> handled;
    for (int64_t id : ids) {
      if (id % 2 == 0) handled.push_back(id);
    }
    // Handed back in reverse to show that Handled sorts: of 8, 3, 4, 6 the even ones are 8, 4, 6,
    // returned here as 6, 4, 8, and the caller must see 4, 6, 8.
    return std::vector<int64_t>(handled.rbegin(), handled.rend());
  });
  EXPECT_EQ(intake.Handled({8, 3, 4, 6}), (std::vector<int64_t>{4, 6, 8})) << "sorted, for the poller's search";
  int finished = 0;
  // 10 is even, so it counts as handled: Submit reports success, calls the callback before it
  // returns and queues nothing.
  ASSERT_FALSE(intake.Submit(WithId(10), [&] { ++finished; }));
  EXPECT_EQ(finished, 1) << "the webhook's post is answered at once";
  EXPECT_EQ(intake.Updates().Length(), 0u);
  EXPECT_EQ(intake.Tickets().Unfinished(), 0u);
  // 11 is odd, so it is queued and its callback stays pending, which leaves finished at 1.
  ASSERT_FALSE(intake.Submit(WithId(11), [&] { ++finished; }));
  EXPECT_EQ(intake.Updates().Length(), 1u);
  EXPECT_EQ(finished, 1);
}

// Telegram posts an update again when the first post's 200 is slow: the
// second runs nothing and is answered with the first.
TEST(IntakeTest, SecondDeliveryOfARunningUpdateWaitsForTheFirstsOutcome) {
  tessera::Intake intake;
  std::vector<int> finished;
  ASSERT_FALSE(intake.Submit(WithId(7), [&] { finished.push_back(1); }));
  ASSERT_FALSE(intake.Submit(WithId(7), [&] { finished.push_back(2); }));
  ASSERT_FALSE(intake.Submit(WithId(8), [&] { finished.push_back(3); }));
  // Two, not three: 7 once, and 8.
  EXPECT_EQ(intake.Updates().Length(), 2u);
  EXPECT_EQ(intake.Tickets().Unfinished(), 2u) << "the second delivery takes no ticket";
  EXPECT_TRUE(finished.empty());
  tessera::TakenUpdate first = intake.Updates().Dequeue();
  // Ends the first 7 and calls both callbacks for that id in order of delivery; the 3 belongs to
  // 8, which is still queued.
  tessera::Release(*first.ticket);
  EXPECT_EQ(finished, (std::vector<int>{1, 2}));
  EXPECT_EQ(intake.Running(), 1u);
  // Finished, the id may come again (the handled marks decide then).
  ASSERT_FALSE(intake.Submit(WithId(7), nullptr));
  EXPECT_EQ(intake.Updates().Length(), 2u);
}

TEST(IntakeTest, WebhookPostsArrivingTogetherShareOneHandledLookup) {
  // Declared before intake, so it outlives the object that calls its look-up.
  testsupport::HeldLookup fake;  // the even ids were handled
  tessera::Intake intake;
  intake.SetHandledLookup(fake.Fn());
  // Atomic because the callbacks may run on several posting threads at once.
  std::atomic<int> finished{0};
  auto post = [&](int64_t id) { EXPECT_FALSE(intake.Submit(WithId(id), [&] { ++finished; })) << id; };
  fake.HoldNext();
  std::jthread first(post, 1);
  // The other posts may start only once id 1 is inside the held look-up; otherwise one of them
  // could be the one held.
  ASSERT_TRUE(fake.WaitHeld());
  std::vector<std::jthread> posts;
  for (int64_t id = 10; id < 30; ++id) posts.emplace_back(post, id);
  // Released earlier, some posts might miss the shared look-up and need a third.
  ASSERT_TRUE(testsupport::Eventually([&] { return intake.WaitingForHandled() == 20; }));
  fake.Release();
  first.join();
  for (auto& p : posts) p.join();

  EXPECT_EQ(fake.Calls().size(), 2u) << "the posts that came during the first look-up went in one";
  EXPECT_EQ(finished.load(), 10) << "each handled one is answered at once";
  // Id 1 and the ten odd ids from 10 to 29; the ten even ones were finished without being queued.
  ASSERT_EQ(intake.Updates().Length(), 11u);
  while (intake.Updates().Length() > 0) {
    EXPECT_EQ(intake.Updates().Dequeue().update->UpdateID % 2, 1) << "only the ones not handled run";
  }
}

}  // namespace
