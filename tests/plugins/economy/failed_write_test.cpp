// A locked change whose write the database refuses is answered through Error
// (what failed, not the server's message, which goes to the log) and leaves
// the row as it was: work, collect, getajob and the waifu search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugins/economy/economy_fixture.h"
#include "plugins/waifus/search.h"
#include "plugins/waifus/waifus.h"

namespace economy_test {
namespace {

using ::testing::HasSubstr;

// Runs a bot with the economy and waifus plugins on a database where a trigger refuses updates of
// users, sends four commands that change the player, and compares the stored player before and
// after each. The search's random source is set through a free function, so SetUp replaces it and
// TearDown clears it for the tests that follow.
class FailedWriteTest : public EconomyTest {
 protected:
  void SetUp() override {
    EconomyTest::SetUp();
    harness_ = std::make_unique<testsupport::BotHarness>([](tessera::Bot& bot) {
      plugins::RegisterEconomy(bot, plugins::EconomyOptions{.StartPassiveIncome = false});
      plugins::RegisterWaifus(bot);
    });
    plugins::waifus::SetSearchRandForTesting([](int64_t, int64_t) { return 50; });  // nothing found
  }
  void TearDown() override {
    plugins::waifus::SetSearchRandForTesting({});
    EconomyTest::TearDown();
  }
};

TEST_F(FailedWriteTest, RefusedWriteIsAnsweredAsAnErrorAndChangesNothing) {
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO works (id, name, required_level, money_income, min_exp, max_exp) VALUES (2, 'Курьер', 1, 250, 3, 8);"
      "INSERT INTO shop_business (id, name, income) VALUES (1, 'Ларёк', 100);"
      "INSERT INTO waifus (name, rarity) VALUES ('Свободная', 3);"
      "INSERT INTO users (id, tg_id, name, business_id, income_time) VALUES (1, 5001, 'Foo', 1, " +
      Ago(5h) +
      ");"
      "CREATE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS $$"
      " BEGIN RAISE EXCEPTION 'запись отклонена'; END $$;"
      "CREATE TRIGGER refuse BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION refuse_write();"));
  const auto before = Player();
  for (const std::string command : {"!работать", "!собрать", "!устроиться 2", "!впоиск"}) {
    SCOPED_TRACE(command);
    const std::string reply = Reply(command);
    // The server's message stays in the log; the player is told what failed.
    EXPECT_EQ(reply, ErrorReply("ошибка базы данных"));
    const auto after = Player();
    EXPECT_EQ(after.Balance, before.Balance);
    EXPECT_EQ(after.Exp, before.Exp);
    EXPECT_EQ(after.WorkID, 1);
    EXPECT_EQ(after.WorkTime, before.WorkTime);
    EXPECT_EQ(after.IncomeTime, before.IncomeTime);
    EXPECT_EQ(after.WaifuSearchTime, before.WaifuSearchTime);
  }
  EXPECT_THAT(testsupport::ReadText(harness_->LogDir() / "main.log"), HasSubstr("запись отклонена"));
}

}  // namespace
}  // namespace economy_test
