// collect and the passive-income pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/economy/economy_fixture.h"
#include "plugins/economy/passive_income.h"
#include "tessera/ops/logger.h"

namespace economy_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A debug-level logger whose lines are kept for the test.
class CapturingLogger {
 public:
  // The writer joins the texts of a message's values and puts the level name in front, so tests
  // can match "error: ..." or "debug: ..." as one string. It captures this, so the object has to
  // stay in place while the logger is in use.
  CapturingLogger() {
    logger_ = tessera::CreateLogger();
    logger_->Level(tessera::DEBUG)
        .AddWriters({[this](const tessera::LogLevel& level, const std::string&, const std::string&,
                            const std::vector<tessera::LogValue>& m) {
          std::string line;
          for (const auto& v : m) line += v.Text();
          // The logging thread need not be the test's: the task and race tests run passes on a
          // thread of their own.
          std::lock_guard lock(mu_);
          lines_.push_back(level.GetName() + ": " + line);
          changed_.notify_all();
        }});
  }
  tessera::Logger& Get() { return *logger_; }
  // Returns a copy made under the lock, so a test can walk it while a pass goes on logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts lines of every level since construction and returns at once when there are already n.
  // False means the timeout passed first.
  bool WaitForLines(size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
  }

 private:
  std::unique_ptr<tessera::Logger> logger_;
  // Guards lines_; changed_ is signalled under it after each added line.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The newline at the end belongs to the logged message. Contains compares whole strings here, so
// the match fails without it.
std::string Accrued(int64_t tg) {
  return "debug: У " + std::to_string(tg) + " было пассивно собрано. След. сбор через час\n";
}

class CollectTest : public EconomyTest {};

struct CollectCase {
  std::string name;
  std::string setup;  // after the player row (id 1, tg 5001, exp 40) exists
  std::string expected;
  std::string balance;
  int64_t exp;
  int64_t level;
  std::string btc;
  std::string moneyIncome;  // pending, afterwards
  bool collected;           // IncomeTime moved to now
};

// The rule's cases run on rows in memory (collect_rule_test.cpp); these two go
// through the bot and the store: the three shop rows, the pending columns and
// the player's own waifu are read, paid and written back.
TEST_F(CollectTest, CollectsOrHoldsBack) {
  // Left open after the comma for each case to append its columns. It needs no WHERE because the
  // player is the only row in the fresh database. Two hours ago is just due.
  const std::string own = "UPDATE users SET income_time = " + Ago(2h) + ", ";
  const std::string business = "INSERT INTO shop_business (id, name, income) VALUES ";
  // Worked sums: 100 x 1.5 = 150 in the first case; 100 + 37.5 = 137.5 money, 40 + 10 + 3 = 53
  // experience and 0.000125 + 0.0000001 = 0.0001251 BTC in the second.
  const std::vector<CollectCase> cases = {
      {"waifu money bonus",
       business + "(1, 'Ларёк', 100);" + own +
           "business_id = 1; INSERT INTO waifus (name, money_bonus, exp_bonus, owner_id) VALUES ('A', 1.5, 3, 1);",
       "Ты собрал 150¥.\nПриходи через 02:00:00", "150", 40, 1, "0", "0", true},
      {"everything, with pending parts",
       business +
           "(1, 'Ларёк', 100); INSERT INTO shop_maid (id, name, income) VALUES (1, 'Мэри', 10);"
           "INSERT INTO shop_miner (id, name, income) VALUES (1, 'GTX', 0.000125);" +
           own +
           "business_id = 1, maid_id = 1, miner_id = 1, money_income = 37.5, exp_income = 3,"
           " btc_income = 0.0000001;",
       "Ты собрал 100¥, 10 опыта, 0.000125₿.\nПока тебя не было, было собрано 37.5¥, 3 опыта, 0.000000₿.\n"
       "Приходи через 02:00:00",
       "137.5", 53, 2, "0.0001251", "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case inserts id 1 into the same tables, so a second case on the old database would
    // collide with the first one's rows.
    Fresh();
    ASSERT_TRUE(db_->Exec("INSERT INTO users (id, tg_id, name, exp) VALUES (1, 5001, 'Foo', 40);" + c.setup));
    // Read back through the store, so both times in the later comparison have passed through the
    // same column.
    const auto before = Player();
    EXPECT_EQ(Reply("!собрать"), c.expected);
    const auto after = Player();
    EXPECT_EQ(after.Balance.String(), c.balance);
    EXPECT_EQ(after.Exp, c.exp);
    EXPECT_EQ(after.Level, c.level);
    EXPECT_EQ(after.BTC.String(), c.btc);
    EXPECT_EQ(after.MoneyIncome.String(), c.moneyIncome);
    EXPECT_EQ(after.IncomeTime, c.collected ? kNow : before.IncomeTime);
    if (c.collected) {
      EXPECT_EQ(after.ExpIncome, 0);
      EXPECT_TRUE(after.BtcIncome.IsZero());
    }
  }
}

class PassiveIncomeTest : public EconomyTest {
 protected:
  // Five players: 5001 due with a waifu, 5002 long due with maid and miner,
  // 5003 a second short of due, 5004 owning nothing, 5005 without a group row.
  void SetUp() override {
    // Must come first: it creates the database that the rows below go into.
    EconomyTest::SetUp();
    ASSERT_TRUE(
        db_->Exec("INSERT INTO shop_business (id, name, income) VALUES (1, 'Ларёк', 100);"
                  "INSERT INTO shop_maid (id, name, income) VALUES (1, 'Мэри', 10);"
                  "INSERT INTO shop_miner (id, name, income) VALUES (1, 'GTX', 0.001);"
                  "INSERT INTO users (id, tg_id, name, business_id, income_time) VALUES (1, 5001, 'A', 1, " +
                  Ago(3h) +
                  ");"
                  "INSERT INTO users (id, tg_id, name, maid_id, miner_id, exp_income, income_time)"
                  " VALUES (2, 5002, 'B', 1, 1, 1, " +
                  Ago(5h) +
                  ");"
                  "INSERT INTO users (id, tg_id, name, business_id, income_time) VALUES (3, 5003, 'C', 1, " +
                  Ago(3h - 1s) +
                  ");"
                  "INSERT INTO users (id, tg_id, name) VALUES (4, 5004, 'D');"
                  "INSERT INTO users (id, tg_id, name, business_id, group_id) VALUES (5, 5005, 'E', 1, 9);"
                  "INSERT INTO waifus (name, money_bonus, owner_id) VALUES ('W', 1.5, 1);"));
  }
  // Keeps the lines of all passes in a test, so a later check sees the earlier passes' lines too.
  CapturingLogger log_;
  // Carries what one pass learned about players it could not change into the next. Repeated passes
  // must be given the same object, or the same errors would be logged again.
  plugins::economy::StuckPlayers stuck_;
};

TEST_F(PassiveIncomeTest, PassCreditsAQuarterToDuePlayersOnly) {
  plugins::economy::PassiveIncomePass(log_.Get(), stuck_);

  const auto a = Player(5001);
  // A quarter of the full income with the waifu bonus: 100 x 1.5 / 4 = 37.5.
  EXPECT_EQ(a.MoneyIncome.String(), "37.5");
  // The pass sets the time to two hours ago, however long the player was due. That keeps collect
  // open at once, while the next pass, which wants three hours, is an hour away.
  EXPECT_EQ(a.IncomeTime, kNow - 2h);
  // A pass fills only the pending columns; balance and experience wait for collect.
  EXPECT_EQ(a.Balance.String(), "0");
  const auto b = Player(5002);
  EXPECT_EQ(b.ExpIncome, 3);  // 1 + the integer part of 2.5
  // A quarter of the miner's 0.001.
  EXPECT_EQ(b.BtcIncome.String(), "0.00025");
  EXPECT_EQ(b.Exp, 0);
  EXPECT_EQ(b.IncomeTime, kNow - 2h);
  for (const int64_t untouched : {5003, 5004, 5005}) {
    SCOPED_TRACE(untouched);
    const auto u = Player(untouched);
    EXPECT_TRUE(u.MoneyIncome.IsZero());
    // Also shows that the pass did not re-arm players it skipped.
    EXPECT_NE(u.IncomeTime, kNow - 2h);
  }
  const auto lines = log_.Lines();
  EXPECT_THAT(lines, Contains(Accrued(5001)));
  EXPECT_THAT(lines, Contains(Accrued(5002)));
  EXPECT_THAT(lines, Contains("error: группа игрока не найдена"));
  // Two credits and the error for 5005; 5003 and 5004 are passed over without a line.
  EXPECT_EQ(lines.size(), 3u);

  // Re-armed: nothing more at the same moment, another quarter an hour later,
  // and the next collect pays it beside the full income.
  plugins::economy::PassiveIncomePass(log_.Get(), stuck_);
  EXPECT_EQ(Player(5001).MoneyIncome.String(), "37.5");
  // The time left at kNow - 2h is now three hours old, so the player is due again and 37.5 + 37.5
  // = 75 is pending.
  utils::SetClockForTesting([] { return kNow + 1h; });
  plugins::economy::PassiveIncomePass(log_.Get(), stuck_);
  EXPECT_EQ(Player(5001).MoneyIncome.String(), "75");
  // The second credit moved the time to two hours before the new clock, so collect is due and pays
  // 150 + 75 = 225.
  EXPECT_EQ(Reply("!collect", "A", 5001),
            "Ты собрал 150¥.\nПока тебя не было, было собрано 75¥.\nПриходи через 02:00:00");
  const auto collected = Player(5001);
  EXPECT_EQ(collected.Balance.String(), "225");
  EXPECT_TRUE(collected.MoneyIncome.IsZero());
}

TEST_F(PassiveIncomeTest, TaskRunsPassesAndStopsPromptly) {
  // If the assertion below ends the test early, the jthread's destructor requests the stop and
  // joins, so the task does not outlive the log and database it uses.
  std::jthread task([this](std::stop_token stop) { plugins::economy::RunPassiveIncome(log_.Get(), stop); });
  // Three lines are what one full pass over these players logs.
  ASSERT_TRUE(log_.WaitForLines(3, std::chrono::seconds(10)));
  const auto asked = std::chrono::steady_clock::now();
  task.request_stop();
  task.join();
  // The short limit shows that a stop request ends the task's wait between passes.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  // One quarter only: the clock stands still, so no later pass could find the player due.
  EXPECT_EQ(Player(5001).MoneyIncome.String(), "37.5");
}

TEST_F(PassiveIncomeTest, FailedLoadIsLogged) {
  // Makes the pass's query fail in the database itself. The next test is not affected, as its
  // SetUp builds a new database.
  ASSERT_TRUE(db_->Exec("ALTER TABLE users RENAME COLUMN income_time TO income_time_gone;"));
  plugins::economy::PassiveIncomePass(log_.Get(), stuck_);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("error: "));
}

// 5005 has no group row and 5006 names only a deleted business: each is
// reported once, and looked at again only when its row changes or an hour on.
TEST_F(PassiveIncomeTest, PlayersThatCannotBeChangedAreReportedOnce) {
  ASSERT_TRUE(db_->Exec("INSERT INTO users (id, tg_id, name, business_id, income_time) VALUES (6, 5006, 'F', 7, " +
                        Ago(5h) + ");"));
  const std::string noGroup = "error: группа игрока не найдена";
  const std::string noItem = "error: предмет игрока не найден";
  // Index of the first captured line that no earlier call has looked at.
  size_t seen = 0;
  // Runs one pass and returns only the error lines it added; the debug lines of credited players
  // are dropped. Sorting makes the result independent of the order in which the pass visits
  // players, and noGroup sorts before noItem.
  auto errorsOfPass = [&] {
    plugins::economy::PassiveIncomePass(log_.Get(), stuck_);
    const auto lines = log_.Lines();
    std::vector<std::string> errors;
    for (size_t i = seen; i < lines.size(); ++i) {
      if (lines[i].rfind("error: ", 0) == 0) errors.push_back(lines[i]);
    }
    seen = lines.size();
    std::sort(errors.begin(), errors.end());
    return errors;
  };
  EXPECT_EQ(errorsOfPass(), (std::vector<std::string>{noGroup, noItem}));
  EXPECT_EQ(stuck_.Size(), 2u);
  EXPECT_EQ(errorsOfPass(), std::vector<std::string>{});
  // The new name does not mend anything, but any change of the row is enough for another look.
  // 5005 is unchanged and stays quiet.
  ASSERT_TRUE(db_->Exec("UPDATE users SET name = 'F2' WHERE id = 6"));
  EXPECT_EQ(errorsOfPass(), std::vector<std::string>{noItem});
  EXPECT_EQ(errorsOfPass(), std::vector<std::string>{});
  utils::SetClockForTesting([] { return kNow + 1h; });
  EXPECT_EQ(errorsOfPass(), (std::vector<std::string>{noGroup, noItem}));
  // Mended: the business exists again, so the player is credited.
  ASSERT_TRUE(db_->Exec("UPDATE users SET business_id = 1 WHERE id = 6"));
  EXPECT_EQ(errorsOfPass(), std::vector<std::string>{});
  // 100 / 4 = 25, as this player has no waifu.
  EXPECT_EQ(Player(5006).MoneyIncome.String(), "25");
}

// A pass and a collect of one player at the same moment: the row ends as one
// of the two orders leaves it, never with a change undone or paid twice.
TEST_F(PassiveIncomeTest, PassAndCollectRacingKeepOneOrder) {
  // With collect first the time becomes kNow, so the pass finds the player not due and adds
  // nothing. With the pass first, 37.5 is pending and the time is kNow - 2h, still due, so collect
  // pays 150 + 37.5 = 187.5.
  const std::string payFirst = "Ты собрал 150¥.\nПриходи через 02:00:00";
  const std::string passFirst = "Ты собрал 150¥.\nПока тебя не было, было собрано 37.5¥.\nПриходи через 02:00:00";
  // Timing decides which order a round takes, so the race is repeated from the same reset row.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(
        db_->Exec("UPDATE users SET balance = 0, money_income = 0, income_time = " + Ago(3h) + " WHERE tg_id = 5001;"));
    std::thread pass([this] { plugins::economy::PassiveIncomePass(log_.Get(), stuck_); });
    const std::string reply = Reply("!собрать", "A", 5001);
    // The row is final only when both sides are done; a pass still running could write after the
    // read.
    pass.join();
    const auto a = Player(5001);
    EXPECT_TRUE(a.MoneyIncome.IsZero()) << a.MoneyIncome.String();
    EXPECT_EQ(a.IncomeTime, kNow);
    if (reply == passFirst) {
      EXPECT_EQ(a.Balance.String(), "187.5");
    } else {
      EXPECT_EQ(reply, payFirst);
      EXPECT_EQ(a.Balance.String(), "150");
    }
  }
}

}  // namespace
}  // namespace economy_test
