// The replies a locked change makes ride in its own transaction: stored with
// the change and the update's handled mark when the queue is durable, held
// until the commit otherwise, and never handed on from an attempt that did
// not commit.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/psql/store.h"
#include "support/pg_fixture.h"
#include "support/recording_journal.h"
#include "tessera/durability/reply_capture.h"

namespace database::psql {
namespace {

using tessera::send::Reply;
using tessera::send::ReplyCapture;
using tessera::send::StoredReply;
using tessera::send::UpdateScope;

using testsupport::RecordingJournal;

// What a reply operation does with the scope its task runs in.
void Answer(UpdateScope& scope, const std::string& text) {
  ASSERT_NE(scope.Capture(), nullptr);
  scope.Capture()->Add(Reply{77, "sendMessage", {{"chat_id", 77}, {"text", text}}, 0, {}});
}

class ChangeRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db.Ok()); }
  std::string Count(const std::string& table) { return db.QueryValue("SELECT count(*) FROM " + table); }
  testsupport::PgTestDatabase db;
};

TEST_F(ChangeRepliesTest, RepliesAndMarkAreWrittenInTheChangesTransaction) {
  RecordingJournal journal(true, 100);
  UpdateScope scope(4242, &journal);
  ::testing::internal::CaptureStderr();
  auto err = ChangeUser(&scope, 601, "Игрок", [&](UserTx&, User& user) -> utils::Result<Change> {
    user.Balance = utils::Amount::FromInt(500);
    Answer(scope, "first");
    Answer(scope, "second");
    return {Change::kSave, utils::Ok()};
  });
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err->Message();

  ASSERT_EQ(journal.stored.size(), 2u);
  EXPECT_EQ(journal.committed.size(), 2u);
  EXPECT_LT(journal.stored[0].id, journal.stored[1].id);
  EXPECT_EQ(db.QueryValue("SELECT string_agg(id::text, ',' ORDER BY id) FROM bot_replies"),
            std::to_string(journal.stored[0].id) + "," + std::to_string(journal.stored[1].id));
  EXPECT_EQ(db.QueryValue("SELECT params FROM bot_replies ORDER BY id LIMIT 1"), R"({"chat_id":77,"text":"first"})");
  // One transaction wrote the player, the replies and the mark.
  const std::string xid = db.QueryValue("SELECT xmin::text FROM users WHERE tg_id = 601");
  EXPECT_EQ(db.QueryValue("SELECT count(DISTINCT xmin::text) FROM bot_replies"), "1");
  EXPECT_EQ(db.QueryValue("SELECT min(xmin::text) FROM bot_replies"), xid);
  EXPECT_EQ(db.QueryValue("SELECT xmin::text FROM bot_handled_updates WHERE update_id = 4242"), xid);
  EXPECT_EQ(journal.abandoned, 0u);
}

// A change that writes nothing still stores its reply and the mark (the
// cooldown text is what a redelivery must get, not a second run).
TEST_F(ChangeRepliesTest, DiscardedChangeStoresItsReplyAndMark) {
  RecordingJournal journal(true, 100);
  UpdateScope scope(99, &journal);
  ::testing::internal::CaptureStderr();
  auto err = ChangeUser(&scope, 602, "Игрок", [&](UserTx&, User&) -> utils::Result<Change> {
    Answer(scope, "Приходи через 09:59");
    return {Change::kDiscard, utils::Ok()};
  });
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(Count("bot_replies"), "1");
  EXPECT_EQ(Count("bot_handled_updates WHERE update_id = 99"), "1");
  EXPECT_EQ(journal.committed.size(), 1u);
}

// A store past its bound refuses the change before any effect: no pay, no
// claim, no reply stored, and the error is the text the player is told.
TEST_F(ChangeRepliesTest, RefusedRepliesRefuseTheChangeBeforeAnyEffect) {
  RecordingJournal journal(true, 1);
  UpdateScope scope(5, &journal);
  ::testing::internal::CaptureStderr();
  db.Exec("INSERT INTO users (tg_id, name) VALUES (603, 'Игрок')");
  auto err = ChangeUser(&scope, 603, "Игрок", [&](UserTx&, User& user) -> utils::Result<Change> {
    user.Balance = utils::Amount::FromInt(7);
    Answer(scope, "one");
    Answer(scope, "two");
    return {Change::kSave, utils::Ok()};
  });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), tessera::send::kRepliesRefusedText);
  EXPECT_EQ(journal.refused, 2u);
  EXPECT_TRUE(journal.committed.empty());
  EXPECT_EQ(Count("bot_replies"), "0");
  EXPECT_EQ(Count("bot_handled_updates"), "0");
  EXPECT_EQ(db.QueryValue("SELECT balance::text FROM users WHERE tg_id = 603"), "0");
}

// The update's mark is its claim: a second delivery of a handled update runs
// nothing (also on another connection while the first's transaction is still
// open: it waits for it), and a second change of the same run is not stopped
// by its own claim.
TEST_F(ChangeRepliesTest, SecondDeliveryOfAnUpdateRunsNothing) {
  RecordingJournal journal(true, 100);
  auto pay = [](UpdateScope& scope, int& runs) {
    return [&scope, &runs](UserTx&, User& user) -> utils::Result<Change> {
      ++runs;
      user.Balance = user.Balance.Add(utils::Amount::FromInt(100));
      Answer(scope, "paid");
      return {Change::kSave, utils::Ok()};
    };
  };
  ::testing::internal::CaptureStderr();
  int runs = 0;
  {
    UpdateScope first(31, &journal);
    ASSERT_FALSE(ChangeUser(&first, 607, "Игрок", pay(first, runs)));
    // The same run, another change of the update: not its own loser.
    ASSERT_FALSE(ChangeUser(&first, 607, "Игрок", pay(first, runs)));
  }
  EXPECT_EQ(runs, 2);
  {
    UpdateScope again(31, &journal);
    ASSERT_FALSE(ChangeUser(&again, 607, "Игрок", pay(again, runs)));
  }
  EXPECT_EQ(runs, 2);

  // Two deliveries at once: the second blocks on the first's open claim and then loses.
  int concurrentRuns = 0;
  std::thread second;
  {
    UpdateScope held(32, &journal);
    auto err = ChangeUser(&held, 607, "Игрок", [&](UserTx&, User& user) -> utils::Result<Change> {
      ++concurrentRuns;
      second = std::thread([&] {
        UpdateScope other(32, &journal);
        (void)ChangeUser(&other, 608, "Игрок", pay(other, concurrentRuns));
      });
      // Long enough for the other delivery to reach the claim and wait there.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      user.Balance = user.Balance.Add(utils::Amount::FromInt(1));
      Answer(held, "first");
      return {Change::kSave, utils::Ok()};
    });
    ASSERT_FALSE(err) << err->Message();
  }
  second.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(concurrentRuns, 1);
  // The loser stopped at the claim, before even creating its player.
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM users WHERE tg_id = 608"), "0");
  EXPECT_EQ(db.QueryValue("SELECT balance::text FROM users WHERE tg_id = 607"), "201");
  EXPECT_EQ(Count("bot_replies"), "3");
}

TEST_F(ChangeRepliesTest, FailedChangeHandsOnNothing) {
  RecordingJournal journal(true, 100);
  UpdateScope scope(6, &journal);
  ::testing::internal::CaptureStderr();
  auto err = ChangeUser(&scope, 604, "Игрок", [&](UserTx&, User&) -> utils::Result<Change> {
    Answer(scope, "never");
    return {{}, utils::Error("no")};
  });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(journal.admitted, 0u);
  EXPECT_TRUE(journal.committed.empty());
  EXPECT_EQ(Count("bot_replies"), "0");
  EXPECT_EQ(Count("bot_handled_updates"), "0");
}

// The first attempt loses its connection inside the change and is run again:
// only the second attempt's reply goes on, once.
TEST_F(ChangeRepliesTest, AttemptRunAgainHandsOnTheLastAttemptsRepliesOnly) {
  RecordingJournal journal(true, 100);
  UpdateScope scope(7, &journal);
  int attempts = 0;
  ::testing::internal::CaptureStderr();
  auto err = ChangeUser(&scope, 605, "Игрок", [&](UserTx& tx, User& user) -> utils::Result<Change> {
    ++attempts;
    Answer(scope, "attempt " + std::to_string(attempts));
    if (attempts == 1) {
      db.Exec(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
          "AND state = 'idle in transaction'");
      auto [work, workErr] = tx.GetWorkById(1);
      if (workErr) return {{}, workErr};
    }
    user.Balance = utils::Amount::FromInt(1);
    return {Change::kSave, utils::Ok()};
  });
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(attempts, 2);
  ASSERT_EQ(journal.committed.size(), 1u);
  EXPECT_EQ(journal.committed[0].params["text"], "attempt 2");
  EXPECT_EQ(db.QueryValue("SELECT string_agg(params, '|') FROM bot_replies"), R"({"chat_id":77,"text":"attempt 2"})");
}

// With the in-memory queue the replies wait for the commit and nothing is stored.
TEST_F(ChangeRepliesTest, MemoryQueueGetsTheRepliesAfterTheCommit) {
  RecordingJournal journal(false, 100);
  UpdateScope scope(8, &journal);
  ::testing::internal::CaptureStderr();
  auto err = ChangeUser(&scope, 606, "Игрок", [&](UserTx&, User&) -> utils::Result<Change> {
    Answer(scope, "hello");
    return {Change::kDiscard, utils::Ok()};
  });
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(journal.committed.size(), 1u);
  EXPECT_TRUE(journal.stored.empty());
  EXPECT_EQ(Count("bot_replies"), "0");
  EXPECT_EQ(Count("bot_handled_updates"), "0");
}

TEST(ReplyCaptureTest, NoCaptureOutsideAnUpdatesScope) {
  // A change of no update (a null scope), and one in a scope without a journal, capture nothing.
  ReplyCapture capture(nullptr);
  EXPECT_EQ(capture.Journal(), nullptr);
  UpdateScope none;
  ReplyCapture unjournaled(&none);
  EXPECT_EQ(none.Capture(), nullptr);
  RecordingJournal journal(true, 1);
  UpdateScope scope(1, &journal);
  {
    ReplyCapture outer(&scope);
    {
      ReplyCapture inner(&scope);
      EXPECT_EQ(scope.Capture(), &inner);
      EXPECT_EQ(inner.UpdateId(), 1);
    }
    EXPECT_EQ(scope.Capture(), &outer);
  }
  EXPECT_EQ(scope.Capture(), nullptr);
}

}  // namespace
}  // namespace database::psql
