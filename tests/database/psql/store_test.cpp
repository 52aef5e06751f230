// The store's reads and writes on a fresh copy of the schema and sample data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "database/psql/store.h"
#include "support/pg_fixture.h"

namespace database::psql {
namespace {

using ::testing::HasSubstr;

// Runs the store's functions against a real PostgreSQL database. Tests arrange rows through the
// store or with raw SQL on db, call the store, then judge its return values, the rows read back
// past it, or the lines it prints. The store functions take no connection argument, so a
// PgTestDatabase has to be up before the first call. Two ids are in play: the store looks players
// up by Telegram id, while the keys between tables hold users.id. Results come as a value with an
// err, and a null err means success.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no store call runs without a
  // working database.
  void SetUp() override { ASSERT_TRUE(db.Ok()); }

  // A new player through the store; its users.id.
  int64_t NewPlayer(int64_t tgId, const std::string& name = "Игрок") {
    // The streamed message is evaluated only when the expectation fails, so err is not
    // dereferenced while it is null.
    auto [user, err] = GetOrCreateUser(tgId, name);
    EXPECT_FALSE(err) << err->Message();
    return user.ID;
  }

  // Looks up by Telegram id, not by the users.id that NewPlayer returns. A failed read marks the
  // test as failed but still returns the user value.
  User Load(int64_t tgId) {
    auto [user, err] = GetUser(tgId);
    EXPECT_FALSE(err) << err->Message();
    return user;
  }

  // GoogleTest builds a new fixture object for each test, so rows, dropped tables and changed keys
  // do not leak from one test to the next.
  testsupport::PgTestDatabase db;
};

TEST_F(StoreTest, NewPlayerComesBackWithDefaultsGroupAndJob) {
  ::testing::internal::CaptureStderr();
  // The call also writes one line to stderr: a timestamp and whether the player was created.
  // MatchesRegex has to match the whole capture, so any extra output on stderr fails the test too.
  auto [user, err] = GetOrCreateUser(1001, "Foo_Bar");
  const std::string firstLine = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_THAT(firstLine, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} true\n"));

  EXPECT_GT(user.ID, 0);
  EXPECT_EQ(user.TelegramID, 1001);
  EXPECT_EQ(user.Name, "Foo_Bar");
  EXPECT_EQ(user.GroupID, 1);
  ASSERT_TRUE(user.Group);
  EXPECT_EQ(user.Group->ID, 1);
  EXPECT_EQ(user.Group->Name, "Игрок");
  EXPECT_EQ(user.Group->Multiplier, utils::Amount::FromInt(1));
  EXPECT_EQ(user.WorkID, 1);
  ASSERT_TRUE(user.Work);
  EXPECT_EQ(user.Work->ID, 1);
  EXPECT_EQ(user.Level, 1);
  EXPECT_EQ(user.Exp, 0);
  EXPECT_TRUE(user.Balance.IsZero());
  EXPECT_TRUE(user.BTC.IsZero());
  EXPECT_EQ(user.Greeting, "Привет");
  EXPECT_EQ(user.WorkTime, utils::kZeroTime);
  EXPECT_EQ(user.IncomeTime, utils::kZeroTime);
  EXPECT_EQ(user.WaifuSearchTime, utils::kZeroTime);
  // The optional keys and the rows attached through them are checked apart, because a key can be
  // set while its row is absent.
  EXPECT_FALSE(user.AutoID || user.BusinessID || user.MaidID || user.MinerID || user.PairID || user.FractionID);
  EXPECT_FALSE(user.Auto || user.Business || user.Maid || user.Miner || user.Pair || user.Fraction);

  ::testing::internal::CaptureStderr();
  // For a known Telegram id the name argument is ignored: the stored name stays, the line ends in
  // false and no second row appears.
  auto [again, againErr] = GetOrCreateUser(1001, "Другое имя");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::EndsWith(" false\n"));
  ASSERT_FALSE(againErr);
  EXPECT_EQ(again.ID, user.ID);
  EXPECT_EQ(again.Name, "Foo_Bar");
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM users"), "1");
}

// Regression: libpq takes text parameters as C strings, so "x\0y" was stored as "x".
TEST_F(StoreTest, NameWithANulIsStoredWholeWithTheNulReplaced) {
  // The explicit length 4 matters: without it the string would be built from a C string and end at
  // the first NUL. Both NULs, the last one included, must come back as U+FFFD.
  NewPlayer(1002, std::string("x\0y\0", 4));
  EXPECT_EQ(Load(1002).Name, "x\uFFFDy\uFFFD");
}

TEST_F(StoreTest, UnknownPlayerAndJobAreNotFoundWithADiagnosticLine) {
  ::testing::internal::CaptureStdout();
  // Both lookups run inside one capture, which is closed before the assertions. The diagnostics go
  // to stdout, unlike the created line of GetOrCreateUser, and show the statement name with its
  // parameter values.
  auto [user, err] = GetUser(424242);
  auto [work, workErr] = GetWorkById(999);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->IsNotFound());
  EXPECT_EQ(err->Message(), "record not found");
  EXPECT_EQ(user.ID, 0);
  ASSERT_TRUE(workErr);
  EXPECT_TRUE(workErr->IsNotFound());
  EXPECT_THAT(out, HasSubstr("psql_get_user ($1='424242')"));
  EXPECT_THAT(out, HasSubstr("psql_get_work_by_id ($1='999')"));
  EXPECT_THAT(out, HasSubstr("record not found"));
}

TEST_F(StoreTest, AssociationsFollowTheirKeys) {
  const int64_t id = NewPlayer(7);
  struct Case {
    const char* name;
    const char* setup;
    bool autoPresent;
  };
  // The cases build on each other and must keep this order: the last one deletes shop_auto row 2
  // while the player still holds auto_id 2 from the case before.
  const std::vector<Case> cases = {
      {"auto_id NULL", "UPDATE users SET auto_id = NULL", false},
      {"auto_id of a row", "UPDATE users SET auto_id = 2", true},
      {"auto_id of a deleted row", "DELETE FROM shop_auto WHERE id = 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.Exec(c.setup));
    const User user = Load(7);
    EXPECT_EQ(user.ID, id);
    EXPECT_EQ(user.Auto.has_value(), c.autoPresent);
    if (c.autoPresent) {
      EXPECT_EQ(user.Auto->ID, 2);
      EXPECT_EQ(user.Auto->Name, "Toyota Camry");
      EXPECT_EQ(user.Auto->Price, utils::Amount::FromInt(2500000));
    }
  }
  EXPECT_EQ(Load(7).AutoID, std::optional<int64_t>(2));  // the key stays, only the row is gone

  // No WHERE is needed, as the test has a single player. The four remaining shop and fraction keys
  // are set at once to show that each attaches its own row.
  ASSERT_TRUE(db.Exec("UPDATE users SET business_id = 2, maid_id = 1, miner_id = 2, fraction_id = 1"));
  const User user = Load(7);
  ASSERT_TRUE(user.Business && user.Maid && user.Miner && user.Fraction);
  EXPECT_EQ(user.Business->Income, utils::Amount::FromInt(7500));
  EXPECT_EQ(user.Maid->Name, "Горничная-стажёр");
  EXPECT_EQ(user.Miner->Income.String(), "0.0015");
  EXPECT_EQ(user.Fraction->Name, "Северный альянс");
}

TEST_F(StoreTest, WaifusReadInIdOrderWithTheirOwners) {
  const int64_t owner = NewPlayer(5, "Владелец");
  // Ids go in as 100, 50, 75, 60, so a read that merely followed the table's physical order would
  // not come out sorted. Only row 60 stays without an owner.
  ASSERT_TRUE(
      db.Exec("DELETE FROM waifus;"
              "INSERT INTO waifus (id, name, rarity, fandom) VALUES (100, 'C', 3, 'F'), (50, 'A', 4, 'F'),"
              " (75, 'B', 5, 'F'), (60, 'Free', 3, 'F');"
              "UPDATE waifus SET owner_id = " +
              std::to_string(owner) +
              " WHERE id <> 60;"
              "UPDATE waifus SET name = name WHERE id = 50;"));  // moves row 50 to the table's end

  auto [mine, err] = GetUserWaifus(owner);
  ASSERT_FALSE(err);
  std::vector<int64_t> ids;
  for (const auto& w : mine) ids.push_back(w.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{50, 75, 100}));
  EXPECT_FALSE(mine[0].Owner);  // not attached by this read

  auto [all, allErr] = GetAllWaifus();
  ASSERT_FALSE(allErr);
  ids.clear();
  for (const auto& w : all) ids.push_back(w.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{50, 60, 75, 100}));
  ASSERT_TRUE(all[0].Owner);
  EXPECT_EQ(all[0].OwnerID, owner);
  EXPECT_EQ(all[0].Owner->Name, "Владелец");
  EXPECT_FALSE(all[0].Owner->Group);  // loaded without its own associations
  // A NULL owner_id reads as 0, so 0 means free here.
  EXPECT_EQ(all[1].OwnerID, 0);
  EXPECT_FALSE(all[1].Owner);

  auto [count, countErr] = GetFreeWaifusCount();
  ASSERT_FALSE(countErr);
  EXPECT_EQ(count, 1);
  // Rows 60 and 100 both have rarity 3, but 100 is owned, so one is left. The only row of rarity 5
  // is 75, also owned, which makes that read an empty list.
  auto [free3, freeErr] = GetFreeWaifusWithRarity(3);
  ASSERT_FALSE(freeErr);
  ASSERT_EQ(free3.size(), 1u);
  EXPECT_EQ(free3[0].Name, "Free");
  EXPECT_TRUE(GetFreeWaifusWithRarity(5).value.empty());
}

TEST_F(StoreTest, WaifuByIdFreeOwnedAndUnknown) {
  auto [free, err] = GetWaifuById(1);
  ASSERT_FALSE(err);
  EXPECT_EQ(free.Name, "Rem");
  EXPECT_EQ(free.Rarity, 5);
  EXPECT_EQ(free.MoneyBonus.String(), "1.25");
  EXPECT_EQ(free.OwnerID, 0);
  EXPECT_FALSE(free.Owner);

  const int64_t owner = NewPlayer(9, "Хозяин");
  ASSERT_TRUE(db.Exec("UPDATE waifus SET owner_id = " + std::to_string(owner) + " WHERE id = 1"));
  auto [owned, ownedErr] = GetWaifuById(1);
  ASSERT_FALSE(ownedErr);
  EXPECT_EQ(owned.OwnerID, owner);
  ASSERT_TRUE(owned.Owner);
  EXPECT_EQ(owned.Owner->TelegramID, 9);

  // Unlike GetUser and GetWorkById, an unknown id is no error here: the caller gets an empty waifu
  // and has to test for ID 0.
  auto [unknown, unknownErr] = GetWaifuById(123456);
  EXPECT_FALSE(unknownErr);
  EXPECT_EQ(unknown.ID, 0);
  EXPECT_TRUE(unknown.Name.empty() && unknown.Fandom.empty() && unknown.Image.empty());
  EXPECT_EQ(unknown.Rarity, 0);
  EXPECT_TRUE(unknown.MarketPrice.IsZero() && unknown.ExpBonus.IsZero());
  EXPECT_FALSE(unknown.Owner);
}

TEST_F(StoreTest, WorksInIdOrder) {
  auto [works, err] = GetAllWorks();
  ASSERT_FALSE(err);
  ASSERT_EQ(works.size(), 6u);
  // Ids have to run from 1 to 6 without a gap, so this also depends on the jobs in the sample
  // data.
  for (size_t i = 0; i < works.size(); ++i) EXPECT_EQ(works[i].ID, static_cast<int64_t>(i + 1));
  EXPECT_EQ(works[0].RequiredLevel, 1);
  auto [job, jobErr] = GetWorkById(4);
  ASSERT_FALSE(jobErr);
  EXPECT_EQ(job.Name, "Бармен");
  EXPECT_EQ(job.MoneyIncome, utils::Amount::FromInt(1200));
}

TEST_F(StoreTest, SaveUserRewritesEveryColumnExactly) {
  NewPlayer(11);
  User user = Load(11);
  // Twenty digits before the point are more than a double can hold, so any detour through floating
  // point would change the value.
  user.Balance = utils::Amount::FromString("12345678901234567890.125").value;
  user.BTC = utils::Amount::FromString("0.000125").value;
  user.MoneyIncome = utils::Amount::FromString("37.5").value;
  user.Exp = 250;
  user.Level = 3;
  user.ExpIncome = 7;
  // This is 23:00:59.999999 on a leap day. IncomeTime, one microsecond later, is 23:01:00 exactly,
  // so the pair shows both that microseconds survive and that they carry into the next minute.
  const utils::TimePoint when = utils::TimePoint{std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}} +
                                std::chrono::hours{23} + std::chrono::microseconds{59'999'999};
  user.WorkTime = when;
  user.IncomeTime = when + std::chrono::microseconds{1};
  ASSERT_FALSE(SaveUser(user));

  const User back = Load(11);
  EXPECT_EQ(back.Balance.String(), "12345678901234567890.125");
  EXPECT_EQ(back.BTC.String(), "0.000125");
  EXPECT_EQ(back.MoneyIncome.String(), "37.5");
  EXPECT_EQ(back.Exp, 250);
  EXPECT_EQ(back.Level, 3);
  EXPECT_EQ(back.ExpIncome, 7);
  EXPECT_EQ(back.WorkTime, when);
  EXPECT_EQ(back.IncomeTime, when + std::chrono::microseconds{1});
  EXPECT_EQ(back.WaifuSearchTime, utils::kZeroTime);
  // A time that was never set is stored as the first instant of year 1, not as NULL. SQL that
  // compares these columns can therefore treat it as a very old time.
  EXPECT_EQ(db.QueryValue("SELECT waifu_search_time = '0001-01-01 00:00:00+00' FROM users"), "t");
  EXPECT_EQ(back.Greeting, "Привет");
  EXPECT_EQ(back.Name, "Игрок");
}

TEST_F(StoreTest, SaveUserTakesKeysFromPresentAssociations) {
  NewPlayer(12);
  User user = Load(12);
  // The attached row wins over the key: SaveUser writes job 1 and also sets user.WorkID back to 1
  // in the caller's object. Changing WorkID alone does not change the job; Work has to be
  // replaced, as done further down.
  user.WorkID = 3;  // Work still holds job 1
  user.AutoID = 2;  // no Auto: the key is written as it stands
  ASSERT_FALSE(SaveUser(user));
  EXPECT_EQ(user.WorkID, 1);
  EXPECT_EQ(db.QueryValue("SELECT work_id || ' ' || auto_id FROM users WHERE tg_id = 12"), "1 2");

  user.Work = GetWorkById(3).value;
  ASSERT_FALSE(SaveUser(user));
  EXPECT_EQ(db.QueryValue("SELECT work_id FROM users WHERE tg_id = 12"), "3");
}

TEST_F(StoreTest, SaveUserPutsBackVanishedRows) {
  NewPlayer(13);
  ASSERT_TRUE(db.Exec("UPDATE users SET business_id = 3 WHERE tg_id = 13"));
  User user = Load(13);
  ASSERT_TRUE(user.Business);
  // The user was loaded before this, so it still carries its own copies of business 3 and of job 1
  // under the old name. The save must insert the missing row from its copy without overwriting the
  // renamed job.
  ASSERT_TRUE(db.Exec("DELETE FROM shop_business WHERE id = 3; UPDATE works SET name = 'Уборщик' WHERE id = 1"));
  user.Balance = utils::Amount::FromInt(5);
  ASSERT_FALSE(SaveUser(user));
  // The deleted business is back; the existing job row is left as it is.
  EXPECT_EQ(db.QueryValue("SELECT name || ' ' || income FROM shop_business WHERE id = 3"), "Автомойка 32000");
  EXPECT_EQ(db.QueryValue("SELECT name FROM works WHERE id = 1"), "Уборщик");

  // With the player's own row gone, saving inserts it again under the same users.id, so keys held
  // elsewhere would still fit.
  ASSERT_TRUE(db.Exec("DELETE FROM users"));
  user.Balance = utils::Amount::FromInt(6);
  ASSERT_FALSE(SaveUser(user));
  EXPECT_EQ(db.QueryValue("SELECT id || ' ' || balance FROM users WHERE tg_id = 13"), std::to_string(user.ID) + " 6");
}

TEST_F(StoreTest, PairIsLoadedWithoutItsAssociations) {
  const int64_t a = NewPlayer(21, "A");
  const int64_t b = NewPlayer(22, "B");
  NewPlayer(23, "C");
  // The two players point at each other, so a loader that followed Pair without limit would never
  // end. Loading stops after one level: the pair has neither its group nor its own pair.
  ASSERT_TRUE(db.Exec("UPDATE users SET pair_id = " + std::to_string(b) + " WHERE id = " + std::to_string(a) +
                      "; UPDATE users SET pair_id = " + std::to_string(a) + " WHERE id = " + std::to_string(b)));
  const User user = Load(21);
  ASSERT_TRUE(user.Pair);
  EXPECT_EQ(user.Pair->ID, b);
  EXPECT_EQ(user.Pair->Name, "B");
  EXPECT_FALSE(user.Pair->Group);
  EXPECT_FALSE(user.Pair->Pair);

  auto [all, err] = GetAllUsers();
  ASSERT_FALSE(err);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& u : all) {
    SCOPED_TRACE(u.Name);
    EXPECT_EQ(u.Pair != nullptr, u.Name != "C");
    if (u.Pair) {
      EXPECT_EQ(u.Pair->ID, u.Name == "A" ? b : a);
    }
    EXPECT_TRUE(u.Group && u.Work);
  }
}

// Uses TEST instead of the fixture because the cases alter column types, and each one needs its
// own database made inside the loop.
TEST(StoreColumnTypes, AmountsReadWhateverTheColumnType) {
  struct Case {
    const char* type;
    const char* stored;
    const char* expected;
  };
  // The stored values are SQL literals, so the text ones bring their own quotes. The expected form
  // has no exponent and no trailing zeros: 1.25e-05 becomes 0.0000125 and 100.000 becomes 100.
  const std::vector<Case> cases = {
      {"text", "'12.50'", "12.5"},
      {"text", "'1.25e-05'", "0.0000125"},
      {"integer", "42", "42"},
      {"bigint", "-7", "-7"},
      {"double precision", "0.0000125", "0.0000125"},
      {"double precision", "1500000", "1500000"},
      {"numeric", "100.000", "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.stored);
    testsupport::PgTestDatabase db;
    ASSERT_TRUE(db.Ok());
    ASSERT_FALSE(GetOrCreateUser(31, "T").err);
    const std::string type = c.type;
    // The same type goes to a column in each of three tables, so the player's own amount, one from
    // an attached row and one from a waifu read are all covered.
    ASSERT_TRUE(db.Exec("ALTER TABLE users ALTER COLUMN balance TYPE " + type + " USING balance::" + type +
                        "; ALTER TABLE groups ALTER COLUMN multiplier TYPE " + type + " USING multiplier::" + type +
                        "; ALTER TABLE waifus ALTER COLUMN money_bonus TYPE " + type + " USING money_bonus::" + type));
    ASSERT_TRUE(db.Exec(std::string("UPDATE users SET balance = ") + c.stored + "; UPDATE groups SET multiplier = " +
                        c.stored + "; UPDATE waifus SET money_bonus = " + c.stored + " WHERE id = 1"));
    auto [user, err] = GetUser(31);
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(user.Balance.String(), c.expected);
    ASSERT_TRUE(user.Group);
    EXPECT_EQ(user.Group->Multiplier.String(), c.expected);
    EXPECT_EQ(GetWaifuById(1).value.MoneyBonus.String(), c.expected);
  }
}

TEST_F(StoreTest, DueUsersOwnAnIncomeSourceAndAreLate) {
  ASSERT_TRUE(
      db.Exec("INSERT INTO users (tg_id, business_id, maid_id, miner_id, income_time) VALUES"
              " (1, 1, NULL, NULL, '2024-01-01 09:00:00+00'),"         // due
              " (2, NULL, 1, NULL, '2024-01-01 12:00:00+00'),"         // exactly at dueAt: due
              " (3, NULL, NULL, 1, '2024-01-01 12:00:00.000001+00'),"  // a microsecond late: not due
              " (4, NULL, NULL, NULL, '0001-01-01 00:00:00+00'),"      // no source
              " (5, NULL, NULL, 2, '0001-01-01 00:00:00+00')"));       // never collected: due
  const utils::TimePoint dueAt{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + std::chrono::hours{12}};
  auto [due, err] = GetDueUsers(dueAt);
  ASSERT_FALSE(err);
  std::vector<std::string> tgIds;
  for (const auto& d : due) {
    tgIds.push_back(db.QueryValue("SELECT tg_id FROM users WHERE id = " + std::to_string(d.ID)));
    // Version is the row's xmin as text. PostgreSQL gives a row a new xmin when another
    // transaction updates it, so comparing it later shows whether the row has changed since this
    // read.
    EXPECT_EQ(d.Version, db.QueryValue("SELECT xmin::text FROM users WHERE id = " + std::to_string(d.ID)));
  }
  // The order of due players is not part of what is checked, so the ids are sorted before
  // comparing.
  std::sort(tgIds.begin(), tgIds.end());
  EXPECT_EQ(tgIds, (std::vector<std::string>{"1", "2", "5"}));
}

TEST_F(StoreTest, DuePlayersAreFoundThroughThePartialIndex) {
  // One player in 100 gets a business, so 500 of 50000 have an income source. Times go back 0 to 6
  // hours, and those 3 or more hours old make up about four sevenths, roughly 286. ANALYZE gives
  // the planner the statistics it needs to see how few rows qualify.
  ASSERT_TRUE(
      db.Exec("INSERT INTO users (tg_id, business_id, income_time)"
              " SELECT g, CASE WHEN g % 100 = 0 THEN 1 END, now() - (g % 7) * interval '1 hour'"
              " FROM generate_series(1, 50000) g; ANALYZE users"));
  std::string plan;
  // PostgreSQL uses a partial index only if the query's condition implies the index's own, so the
  // three key tests have to stay in step with the index definition.
  for (const auto& row : db.Query(
           "EXPLAIN SELECT id FROM users WHERE (business_id IS NOT NULL OR maid_id IS NOT NULL OR miner_id IS NOT NULL)"
           " AND income_time <= now() - interval '3 hours'")) {
    plan += row[0] + "\n";
  }
  EXPECT_THAT(plan, HasSubstr("users_income_due"));
  auto [ids, err] = GetDueUsers(utils::Now() - std::chrono::hours{3});
  ASSERT_FALSE(err);
  EXPECT_GT(ids.size(), 100u);
  EXPECT_LE(ids.size(), 500u);
}

TEST_F(StoreTest, FailedStatementReturnsTheClientMessage) {
  // Dropping the table makes the server refuse the statement. That must stay distinct from a
  // missing record: IsNotFound is false, the message names the table and the list is empty.
  ASSERT_TRUE(db.Exec("DROP TABLE works"));
  ::testing::internal::CaptureStdout();
  auto [works, err] = GetAllWorks();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->IsNotFound());
  EXPECT_THAT(err->Message(), HasSubstr("works"));
  EXPECT_TRUE(works.empty());
  EXPECT_THAT(out, HasSubstr("[psql] psql_get_all_works"));
}

}  // namespace
}  // namespace database::psql
