// An operator changes a column's type while players play: the statements
// whose plans no longer fit are prepared again and run once more, so no
// caller sees an error and no change is lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/psql/store.h"
#include "support/pg_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace psql = database::psql;

constexpr int kPlayers = 4;
constexpr int kWorkers = 8;

// One unit of load on player tgId; each adds one to exp when it succeeds.
struct Load {
  const char* name;
  bool writes;
  std::function<utils::Status(int64_t tgId)> run;
};

psql::UserChange AddExp() {
  return [](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
    auto [waifus, err] = tx.GetUserWaifus(user.ID);
    if (err) return {psql::Change::kDiscard, err};
    user.Exp += 1;
    user.Level = psql::CountLevel(user.Exp).first;
    return {psql::Change::kSave, utils::Ok()};
  };
}

// A read inside the change's transaction, as the search makes: a plan that
// no longer fits there ends the transaction, which runs again whole.
psql::UserChange AddExpAfterASearch() {
  return [](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
    auto [free, err] = tx.GetFreeWaifusWithRarity(3);
    if (err) return {psql::Change::kDiscard, err};
    user.Exp += 1;
    return {psql::Change::kSave, utils::Ok()};
  };
}

const std::vector<Load> kLoads = {
    {"ChangeUser", true, [](int64_t tgId) { return psql::ChangeUser(nullptr, tgId, "Игрок", AddExp()); }},
    {"ChangeUser with a search", true,
     [](int64_t tgId) { return psql::ChangeUser(nullptr, tgId, "Игрок", AddExpAfterASearch()); }},
    {"GetOrCreateUser", false, [](int64_t tgId) { return psql::GetOrCreateUser(tgId, "Игрок").err; }},
    {"GetAllUsers", false, [](int64_t) { return psql::GetAllUsers().err; }},
    {"GetAllWaifus", false, [](int64_t) { return psql::GetAllWaifus().err; }},
};

TEST(LiveSchemaChange, ColumnTypeChangedUnderLoadCostsTheCallersNothing) {
  testsupport::PgTestDatabase db;
  ASSERT_TRUE(db.Ok());
  for (int p = 1; p <= kPlayers; ++p) ASSERT_FALSE(psql::GetOrCreateUser(p, "Игрок").err);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, saved{0};
  std::mutex mu;  // guards errors
  std::vector<std::string> errors;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int64_t i = 0; !stop; ++i) {
        const Load& load = kLoads[static_cast<size_t>(w + i) % kLoads.size()];
        const int64_t tgId = 1 + (w + i) % kPlayers;
        if (auto err = load.run(tgId)) {
          std::lock_guard lock(mu);
          errors.push_back(std::string(load.name) + ": " + err->Message());
        } else if (load.writes) {
          ++saved;
        }
        ++done;
      }
    });
  }
  // Waits until the load has gone on for a while under the current schema.
  auto letRun = [&] {
    const int64_t from = done;
    for (int i = 0; i < 500 && done < from + 200; ++i) std::this_thread::sleep_for(10ms);
  };
  letRun();
  for (const char* alter :
       {"ALTER TABLE users ALTER COLUMN exp TYPE numeric", "ALTER TABLE users ALTER COLUMN level TYPE integer",
        "ALTER TABLE waifus ALTER COLUMN rarity TYPE integer", "ALTER TABLE users ALTER COLUMN exp TYPE bigint"}) {
    ASSERT_TRUE(db.Exec(alter));
    letRun();
  }
  stop = true;
  for (auto& t : workers) t.join();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_THAT(errors, ::testing::IsEmpty());
  EXPECT_GT(saved.load(), 0);
  // Every change that reported success is in the rows, none twice.
  EXPECT_EQ(db.QueryValue("SELECT sum(exp)::text FROM users"), std::to_string(saved.load()));
  EXPECT_EQ(db.QueryValue("SELECT data_type FROM information_schema.columns WHERE table_name = 'users' AND "
                          "column_name = 'level'"),
            "integer");
  // The log names the statements prepared again.
  EXPECT_THAT(out, ::testing::HasSubstr("psql_lock_user_by_tg prepared again"));
  EXPECT_THAT(out, ::testing::HasSubstr("psql_get_user prepared again"));
  EXPECT_THAT(out, ::testing::HasSubstr("psql_free_waifus_with_rarity prepared again"));
}

}  // namespace
