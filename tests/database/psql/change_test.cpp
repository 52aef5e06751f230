// The locked read-change-write of one player and creation without duplicates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "database/psql/store.h"
#include "support/pg_fixture.h"

namespace database::psql {
namespace {

// GoogleTest builds a new fixture object for each test, so each test gets its own db. Tests count
// on that: one expects the whole users table to be empty at its end.
class ChangeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db.Ok()); }
  testsupport::PgTestDatabase db;
};

// Changes only the in-memory user; it is the returned kSave that has the row written. The amount
// is added to the balance just read, so an update lost between two changes shows up as too small a
// sum.
utils::Result<Change> AddToBalance(User& user, int64_t amount) {
  user.Balance = user.Balance.Add(utils::Amount::FromInt(amount));
  return {Change::kSave, utils::Ok()};
}

TEST_F(ChangeTest, CreatesTheMissingPlayerAndSavesTheChange) {
  ::testing::internal::CaptureStderr();
  // The null scope means the change belongs to no update, so no replies or handled mark are
  // involved.
  auto err = ChangeUser(nullptr, 501, "Новичок", [](UserTx&, User& user) {
    EXPECT_TRUE(user.Group && user.Work);
    EXPECT_EQ(user.Name, "Новичок");
    return AddToBalance(user, 100);
  });
  const std::string firstLine = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err->Message();
  // The captured output ends in "true" when the call had to create the player and in "false" when
  // it found one, as the second call below must.
  EXPECT_THAT(firstLine, ::testing::EndsWith(" true\n"));

  ::testing::internal::CaptureStderr();
  err = ChangeUser(nullptr, 501, "Новичок", [](UserTx&, User& user) { return AddToBalance(user, 1); });
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::EndsWith(" false\n"));
  ASSERT_FALSE(err);
  // Row count and balance are read together: 100 from the creating call plus 1 from the second
  // gives "1 101". A duplicate row would change the first number, a lost save the second.
  EXPECT_EQ(db.QueryValue("SELECT count(*) || ' ' || max(balance) FROM users WHERE tg_id = 501"), "1 101");
}

TEST_F(ChangeTest, DiscardAndErrorWriteNothing) {
  // Created before the change, so the player's row is still there to check after the error case
  // rolls its transaction back.
  const int64_t id = GetOrCreateUser(502, "P").value.ID;
  struct Case {
    const char* name;
    Change decision;
    bool fails;
  };
  for (const Case c : {Case{"discard", Change::kDiscard, false}, Case{"error", Change::kSave, true}}) {
    SCOPED_TRACE(c.name);
    auto err = ChangeUserByID(nullptr, id, [&](UserTx& tx, User& user) -> utils::Result<Change> {
      user.Balance = utils::Amount::FromInt(999);
      // The claim is written through tx at once, apart from the player's row. That is why the two
      // cases differ: a discard drops the balance of 999 but commits the claim, while an error
      // undoes both.
      auto [claimed, claimErr] = tx.ClaimWaifu(1, user.ID);
      EXPECT_FALSE(claimErr);
      EXPECT_TRUE(claimed);
      // Returns kSave along with the error, to show that the error wins over the decision.
      if (c.fails) return {Change::kSave, utils::Error("boom")};
      return {c.decision, utils::Ok()};
    });
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message(), "boom");
      // The claim was rolled back with everything else.
      EXPECT_EQ(db.QueryValue("SELECT owner_id IS NULL FROM waifus WHERE id = 1"), "t");
    } else {
      ASSERT_FALSE(err);
      EXPECT_EQ(db.QueryValue("SELECT owner_id FROM waifus WHERE id = 1"), std::to_string(id));
      // Frees waifu 1 again. Otherwise the claim in the error case would find it taken, and the
      // check for a null owner could not tell a rollback from a leftover.
      ASSERT_TRUE(db.Exec("UPDATE waifus SET owner_id = NULL"));
    }
    EXPECT_EQ(db.QueryValue("SELECT balance FROM users WHERE id = " + std::to_string(id)), "0");
  }
}

TEST_F(ChangeTest, ReadsRunInTheTransaction) {
  const int64_t id = GetOrCreateUser(503, "P").value.ID;
  auto err = ChangeUserByID(nullptr, id, [&](UserTx& tx, User& user) -> utils::Result<Change> {
    auto [first, e1] = tx.ClaimWaifu(2, user.ID);
    // Claiming a taken waifu gives false rather than an error, even when the claimant already owns
    // it.
    auto [second, e2] = tx.ClaimWaifu(2, user.ID);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);  // no longer free
    auto mine = tx.GetUserWaifus(user.ID);
    EXPECT_FALSE(mine.err);
    // The claim is not committed yet, so only a read inside this same transaction can see it.
    EXPECT_EQ(mine.value.size(), 1u);
    auto count = tx.GetFreeWaifusCount();
    EXPECT_EQ(count.value, 23);
    auto rare = tx.GetFreeWaifusWithRarity(4);
    EXPECT_FALSE(rare.err);
    for (const auto& w : rare.value) EXPECT_NE(w.ID, 2);
    auto job = tx.GetWorkById(2);
    EXPECT_EQ(job.value.Name, "Курьер");
    auto missing = tx.GetWorkById(77);
    // A failed lookup does not end the change by itself; what the callback returns decides. Here
    // it goes on to kDiscard and the claim is still committed.
    EXPECT_TRUE(missing.err && missing.err->IsNotFound());
    return {Change::kDiscard, utils::Ok()};
  });
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(db.QueryValue("SELECT owner_id FROM waifus WHERE id = 2"), std::to_string(id));
}

// A change that keeps the associations it was read with writes the row
// alone; one that takes on a row the catalogue lacks still inserts that row
// with the player's write, as SaveUser does.
TEST_F(ChangeTest, AssociationsTakenOnAreWrittenWithThePlayer) {
  const int64_t id = GetOrCreateUser(506, "P").value.ID;
  const std::string where = " FROM users WHERE id = " + std::to_string(id);
  auto err = ChangeUserByID(nullptr, id, [](UserTx&, User& user) { return AddToBalance(user, 5); });
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(db.QueryValue("SELECT balance || ' ' || group_id || ' ' || work_id" + where), "5 1 1");

  err = ChangeUserByID(nullptr, id, [](UserTx&, User& user) -> utils::Result<Change> {
    user.Business = ShopBusiness{990, "Ларёк", Amount::FromInt(10), Amount::FromInt(2)};
    return AddToBalance(user, 1);
  });
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(db.QueryValue("SELECT balance || ' ' || business_id" + where), "6 990");
  EXPECT_EQ(db.QueryValue("SELECT name || ' ' || income FROM shop_business WHERE id = 990"), "Ларёк 2");

  // Read back with it, the business is now one of the player's own.
  err = ChangeUserByID(nullptr, id, [](UserTx&, User& user) -> utils::Result<Change> {
    EXPECT_TRUE(user.Business && user.Business->ID == 990);
    return AddToBalance(user, 1);
  });
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(db.QueryValue("SELECT balance || ' ' || business_id" + where), "7 990");
}

TEST_F(ChangeTest, UnknownIdIsNotFound) {
  bool ran = false;
  // Unlike a change by Telegram id, one by row id has no player to create: it fails before the
  // callback runs and leaves no row behind.
  auto err = ChangeUserByID(nullptr, 987654, [&](UserTx&, User&) -> utils::Result<Change> {
    ran = true;
    return {Change::kSave, utils::Ok()};
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->IsNotFound());
  EXPECT_FALSE(ran);
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM users"), "0");
}

// Each of the 50 threads adds 1 to the value it read. Without the row lock two threads could read
// the same balance and one addition would vanish, leaving less than 50.
TEST_F(ChangeTest, ParallelIncrementsLoseNone) {
  const int64_t id = GetOrCreateUser(504, "P").value.ID;
  constexpr int kThreads = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto change = [](UserTx&, User& user) { return AddToBalance(user, 1); };
      // Half by Telegram id, half by row id: both lock the same row.
      auto err = i % 2 ? ChangeUser(nullptr, 504, "P", change) : ChangeUserByID(nullptr, id, change);
      if (err) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db.QueryValue("SELECT balance FROM users WHERE id = " + std::to_string(id)), std::to_string(kThreads));
}

// Two changes claim two waifus in opposite orders: the database ends one of
// them as deadlocked, and that change runs again and sees both taken.
TEST_F(ChangeTest, DeadlockedChangeRunsAgain) {
  const int64_t first = GetOrCreateUser(505, "A").value.ID;
  const int64_t second = GetOrCreateUser(506, "B").value.ID;
  ASSERT_TRUE(db.Exec("UPDATE waifus SET owner_id = NULL WHERE id IN (1, 2)"));
  std::atomic<int> runs{0};
  // Holds each change until both have their first claim, so that A has 1 and wants 2 while B has 2
  // and wants 1. Without it one change could finish first and no deadlock would arise.
  std::latch bothClaimedOne(2);
  auto claimBoth = [&](int64_t a, int64_t b) {
    // The waited flag lives in the callable, so it outlasts an attempt. The latch counts down just
    // once for each of the two changes, and a rerun must not arrive at it again.
    return [&, a, b, waited = false](UserTx& tx, User& user) mutable -> utils::Result<Change> {
      ++runs;
      // Only an error is passed back, which lets the deadlock reach the code that runs the change
      // again. A claim that merely finds the waifu taken goes on to the discard.
      if (auto [ok, err] = tx.ClaimWaifu(a, user.ID); err) return {{}, err};
      if (!waited) {
        waited = true;
        bothClaimedOne.arrive_and_wait();
      }
      if (auto [ok, err] = tx.ClaimWaifu(b, user.ID); err) return {{}, err};
      return {Change::kDiscard, utils::Ok()};
    };
  };
  // Preset to errors, so a change that did not run cannot pass as a success.
  utils::Status errA = utils::Error("not run"), errB = utils::Error("not run");
  std::thread ta([&] { errA = ChangeUserByID(nullptr, first, claimBoth(1, 2)); });
  std::thread tb([&] { errB = ChangeUserByID(nullptr, second, claimBoth(2, 1)); });
  ta.join();
  tb.join();
  EXPECT_FALSE(errA) << errA->Message();
  EXPECT_FALSE(errB) << errB->Message();
  // Two first attempts plus one rerun of the change the database ended.
  EXPECT_EQ(runs.load(), 3);
  const auto owners = db.Query("SELECT DISTINCT owner_id::text FROM waifus WHERE id IN (1, 2)");
  // One distinct owner means the surviving change got both waifus. Which player that is depends on
  // the transaction the database picks to end, so either id is accepted.
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_THAT(owners[0][0], ::testing::AnyOf(std::to_string(first), std::to_string(second)));
}

// Takes away the unique index on tg_id, so that a single row per player has to come from the
// store's own handling of parallel creation, not from a rejected insert.
class NoUniqueIndexTest : public ChangeTest {
 protected:
  void SetUp() override {
    ChangeTest::SetUp();
    ASSERT_TRUE(db.Exec("DROP INDEX users_tg_id_key"));
  }
};

TEST_F(NoUniqueIndexTest, ParallelGetOrCreateMakesOneRow) {
  constexpr int kThreads = 20;
  // Each thread writes only its own element, so no lock is needed, and the joins come before the
  // reads. An id left at -1 marks a failed call.
  std::vector<int64_t> ids(kThreads, -1);
  std::vector<std::thread> threads;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto [user, err] = GetOrCreateUser(777, "Гонка");
      if (!err) ids[i] = user.ID;
    });
  }
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM users WHERE tg_id = 777"), "1");
  for (int64_t id : ids) EXPECT_EQ(id, ids[0]);
  // Needed beside the equality check, which would also pass if every call had failed and left -1.
  EXPECT_GT(ids[0], 0);
}

TEST_F(NoUniqueIndexTest, ParallelFirstChangesMakeOneRowAndKeepEveryChange) {
  constexpr int kThreads = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (ChangeUser(nullptr, 778, "Гонка", [](UserTx&, User& user) { return AddToBalance(user, 2); })) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures.load(), 0);
  // The sum runs over all matching rows, so 20 threads adding 2 must give 40 in one row. A
  // duplicate player shows in the count, a lost change in the sum.
  EXPECT_EQ(db.QueryValue("SELECT count(*) || ' ' || sum(balance) FROM users WHERE tg_id = 778"), "1 40");
}

}  // namespace
}  // namespace database::psql
