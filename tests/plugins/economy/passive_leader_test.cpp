// The passive-income pass with several instances on one database: one leads
// through the session advisory lock, another takes over when its session
// ends, and however the passes overlap each due player is credited once.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "database/psql/leader.h"
#include "plugins/economy/economy_fixture.h"
#include "plugins/economy/passive_income.h"
#include "tessera/ops/logger.h"

namespace economy_test {
namespace {

// The advisory locks of this test's database only: other tests share the
// cluster, and their transactions take advisory locks of their own.
constexpr const char* kOwnAdvisoryLocks =
    "FROM pg_locks WHERE locktype = 'advisory' "
    "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";

constexpr int kDuePlayers = 300;

class PassiveLeaderTest : public EconomyTest {
 protected:
  void SetUp() override {
    EconomyTest::SetUp();
    ASSERT_TRUE(
        db_->Exec("INSERT INTO shop_business (id, name, income) VALUES (1, 'Ларёк', 100);"
                  "INSERT INTO users (tg_id, name, business_id, income_time)"
                  " SELECT 100000 + n, 'P' || n, 1, " +
                  Ago(3h) + " FROM generate_series(1, " + std::to_string(kDuePlayers) + ") AS n;"));
  }
  std::unique_ptr<database::psql::SessionLeader> Instance() {
    return std::make_unique<database::psql::SessionLeader>(db_->Dsn(), database::psql::kPassiveIncomeLockKey, nullptr);
  }
  // How many players hold each pending amount.
  std::vector<std::vector<std::string>> PendingCounts() {
    return db_->Query("SELECT money_income::text, count(*)::text FROM users GROUP BY 1 ORDER BY 1");
  }
  std::unique_ptr<tessera::Logger> logger_ = tessera::CreateLogger();
  plugins::economy::StuckPlayers stuck;
};

TEST_F(PassiveLeaderTest, OneOfThreeLeadsAndAnotherTakesOverWhenItsSessionEnds) {
  std::vector<std::unique_ptr<database::psql::SessionLeader>> instances;
  for (int i = 0; i < 3; ++i) instances.push_back(Instance());
  auto leading = [&] {
    std::vector<bool> v;
    for (auto& instance : instances) {
      auto [lead, err] = instance->Lead();
      EXPECT_FALSE(err) << err->Message();
      v.push_back(lead);
    }
    return v;
  };
  EXPECT_EQ(leading(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(leading(), (std::vector<bool>{true, false, false}));

  instances[0]->Resign();
  EXPECT_EQ(leading(), (std::vector<bool>{true, false, false})) << "the first to ask after the resignation";
  instances[0].reset();
  instances.erase(instances.begin());
  EXPECT_EQ(leading(), (std::vector<bool>{true, false}));

  // The server ends the leader's session, as when its process is killed.
  ASSERT_TRUE(db_->Exec(std::string("SELECT pg_terminate_backend(pid) ") + kOwnAdvisoryLocks + " AND granted"));
  // The backend ends a moment after the signal (bounded wait, no assertion on time).
  for (int i = 0; i < 500 && db_->QueryValue(std::string("SELECT count(*) ") + kOwnAdvisoryLocks) != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto [first, firstErr] = instances[1]->Lead();
  EXPECT_FALSE(firstErr);
  EXPECT_TRUE(first);
  // The old leader learns it lost its session and does not lead.
  auto [old, oldErr] = instances[0]->Lead();
  EXPECT_TRUE(oldErr);
  EXPECT_FALSE(old);
  EXPECT_EQ(leading(), (std::vector<bool>{false, true}));
}

TEST_F(PassiveLeaderTest, ThreeInstancesPassesCreditEachDuePlayerOnce) {
  // Worst case first: three passes at once (say a leader that lost its session
  // mid-pass beside the new one). The locked re-check pays each player once.
  {
    std::vector<std::jthread> passes;
    for (int i = 0; i < 3; ++i) passes.emplace_back([&] { plugins::economy::PassiveIncomePass(*logger_, stuck); });
  }
  EXPECT_EQ(PendingCounts(), (std::vector<std::vector<std::string>>{{"25", std::to_string(kDuePlayers)}}));

  // An hour later three instances each ask to lead, and only the leader runs a pass.
  utils::SetClockForTesting([] { return kNow + 1h; });
  std::vector<std::unique_ptr<database::psql::SessionLeader>> instances;
  for (int i = 0; i < 3; ++i) instances.push_back(Instance());
  std::atomic<int> ran{0};
  {
    std::vector<std::jthread> tasks;
    for (auto& instance : instances) {
      tasks.emplace_back([&, leader = instance.get()] {
        for (int round = 0; round < 3; ++round) {
          auto [lead, err] = leader->Lead();
          EXPECT_FALSE(err);
          if (!lead) continue;
          ++ran;
          plugins::economy::PassiveIncomePass(*logger_, stuck);
        }
      });
    }
  }
  EXPECT_EQ(ran.load(), 3) << "one instance ran every round";
  EXPECT_EQ(PendingCounts(), (std::vector<std::vector<std::string>>{{"50", std::to_string(kDuePlayers)}}));
}

}  // namespace
}  // namespace economy_test
