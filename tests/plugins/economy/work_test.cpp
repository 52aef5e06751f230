// work, vacancies and getAJob.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/economy/economy_fixture.h"

namespace economy_test {
namespace {

using ::testing::Each;
using ::testing::StartsWith;

// Drives the job commands through the bot: !работать pays and starts a ten-minute cooldown,
// !вакансии lists the jobs and !устроиться changes the player's job. The table tests seed the
// database, send one command at the fixed time kNow and check both the reply and the stored
// player. Two further tests push many updates at once, first from one player and then from a whole
// group, and wait until the bot has answered before they count replies and balances.
class WorkTest : public EconomyTest {};

// The fields after expected describe the stored player once the command has run. In the refused
// cases they repeat what the setup stored, so a partial write would show.
struct WorkCase {
  std::string name;
  std::string setup;
  std::string expected;
  std::string balance;  // the stored balance afterwards
  int64_t exp;
  int64_t level;
  bool worked;  // WorkTime moved to now
};

// The rule's cases run on rows in memory (work_rule_test.cpp); these two go
// through the bot and the store: only the player's own waifus count, and a job
// key that names no row is answered with the error reply and nothing written.
TEST_F(WorkTest, PaysOrHoldsBack) {
  const std::string player = "INSERT INTO users (id, tg_id, name, exp, work_time) VALUES (1, 5001, 'Foo', ";
  const std::vector<WorkCase> cases = {
      {"owned waifus' bonuses compound; the level follows the experience",
       "UPDATE works SET money_income = 100, min_exp = 5, max_exp = 6 WHERE id = 1;" + player + "40, " + Ago(1h) +
           ");"
           "INSERT INTO waifus (name, exp_bonus, money_bonus, owner_id) VALUES"
           " ('A', 2, 1.1, 1), ('B', 2, 1.1, 1), ('Чужая', 10, 10, 2), ('Свободная', 10, 10, NULL);",
       "Ты заработал 121¥ и 20 опыта.\nПриходи через 10 минут.", "121", 60, 2, true},
      {"no job row", player + "0, " + Ago(1h) + "); UPDATE users SET work_id = 9;",
       ErrorReply("работа игрока не найдена"), "0", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_TRUE(db_->Exec(c.setup));
    const auto before = Player();
    EXPECT_EQ(Reply("!работать"), c.expected);
    const auto after = Player();
    EXPECT_EQ(after.Balance.String(), c.balance);
    EXPECT_EQ(after.Exp, c.exp);
    EXPECT_EQ(after.Level, c.level);
    EXPECT_EQ(after.WorkTime, c.worked ? kNow : before.WorkTime);
  }
}

TEST_F(WorkTest, ExpIsDrawnFromTheHalfOpenRange) {
  ASSERT_TRUE(db_->Exec("UPDATE works SET money_income = 1, min_exp = 2, max_exp = 4 WHERE id = 1;"));
  for (int i = 0; i < 10; ++i) {
    // Each round moves the clock by exactly the cooldown; without that, the second command would
    // be held back and draw nothing.
    utils::SetClockForTesting([i] { return kNow + i * 10min; });
    const std::string reply = Reply("!work");
    // The upper bound is excluded, so 2 and 3 are the possible draws and 4 must not appear. Ten
    // rounds don't have to show both.
    EXPECT_THAT(reply, ::testing::AnyOf("Ты заработал 1¥ и 2 опыта.\nПриходи через 10 минут.",
                                        "Ты заработал 1¥ и 3 опыта.\nПриходи через 10 минут."));
  }
}

// Twenty !работать arriving together from one player: one pays, the others
// see the cooldown, and the balance holds exactly one pay.
TEST_F(WorkTest, ParallelWorkPaysOnce) {
  ASSERT_TRUE(db_->Exec("INSERT INTO users (tg_id, name) VALUES (5001, 'Foo');"));
  std::vector<nlohmann::json> updates;
  for (int i = 0; i < 20; ++i) {
    updates.push_back({{"message", testsupport::FakeBotApi::TextMessage("!работать", kTg, "Foo")}});
  }
  // Going idle means little while updates are still to be fetched, so the test first waits until
  // the bot's offset has passed the last one, and only then for its work to finish.
  const int64_t last = harness_->Api().PushUpdates(updates).back();
  ASSERT_TRUE(harness_->Api().WaitForOffsetBeyond(last, std::chrono::seconds(20)));
  harness_->Bot().WaitForIdle();

  // Replies that waited for the chat went out merged.
  std::vector<std::string> paid, held;
  for (const std::string& text : testsupport::ReplyParts(harness_->Api().AcceptedTexts(kTg))) {
    (text.starts_with("Ты заработал") ? paid : held).push_back(text);
  }
  EXPECT_EQ(paid.size(), 1u);
  EXPECT_EQ(held.size(), 19u);
  // The paying command stored kNow and time doesn't move, so each of the others sees the full ten
  // minutes left.
  EXPECT_THAT(held, Each(std::string("Приходи через 10:00")));
  EXPECT_EQ(Player().Balance.String(), "100");
}

// 300 players of one supergroup work within a second, at the Bot API's real
// limits (20 messages a minute to a group, enforced by the fake): every one is
// paid and told, in merged messages that name each player.
TEST_F(WorkTest, ABusyGroupHearsEveryPlayer) {
  testsupport::BotHarnessOptions options;
  options.configure = [](tessera::Bot& bot) {
    plugins::RegisterEconomy(bot, plugins::EconomyOptions{.StartPassiveIncome = false});
  };
  options.api.sendLimits = testsupport::SendLimits::Telegram();
  options.settings = [](tessera::BotSettings& s) {
    // The helper sets the harness's own test pacing; the four rates are then put back to the
    // framework's defaults, so that the bot itself has to keep within the limits the fake
    // enforces.
    testsupport::UnpacedForTests(s);
    const tessera::BotSettings defaults;
    s.ChatRate = defaults.ChatRate;
    s.GroupRate = defaults.GroupRate;
    s.GlobalRate = defaults.GlobalRate;
    s.Burst = defaults.Burst;
  };
  // The old harness goes first: a plain assignment would build the new bot while the old one still
  // ran on the same database.
  harness_.reset();
  harness_ = std::make_unique<testsupport::BotHarness>(options);
  constexpr int64_t kGroup = -1009876;
  constexpr int kPlayers = 300;
  std::vector<nlohmann::json> updates;
  for (int64_t i = 0; i < kPlayers; ++i) {
    updates.push_back({{"message", testsupport::FakeBotApi::TextMessage("!работать", 7000 + i, "Игрок", kGroup)}});
  }
  harness_->Api().PushUpdates(updates);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Counts the single answers, not the messages, since several players share one message. Running
  // out of time doesn't fail here; the count below does.
  while (testsupport::ReplyParts(harness_->Api().AcceptedTexts(kGroup)).size() < kPlayers &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  harness_->Bot().WaitForIdle();

  const auto messages = harness_->Api().AcceptedTexts(kGroup);
  const auto parts = testsupport::ReplyParts(messages);
  EXPECT_EQ(parts.size(), static_cast<size_t>(kPlayers));
  EXPECT_THAT(parts, Each(StartsWith("Ты заработал 100¥ и ")));
  for (const std::string& message : messages) {
    // A message without a blank line holds one answer and needs no name. A merged one must open
    // with a mention, and the ids from 7000 to 7299 all begin with 7.
    if (message.find("\n\n") == std::string::npos) continue;
    EXPECT_TRUE(message.starts_with("[Игрок](tg://user?id=7")) << message;
  }
  // Below the group's allowance for one minute, so all 300 answers could go out without waiting
  // for the next.
  EXPECT_LT(messages.size(), 20u);
  EXPECT_EQ(harness_->Bot().ReplyStats().dropped, 0u);
  EXPECT_EQ(harness_->Api().RateLimited(), 0u);
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM users WHERE balance = '100'"), "300");
}

TEST_F(WorkTest, Vacancies) {
  EXPECT_EQ(Reply("!вакансии"), "Список вакансий:\n1) Дворник");
  // Inserted as 3 then 2 to show that the list is ordered by id and not by insertion.
  ASSERT_TRUE(db_->Exec("INSERT INTO works (id, name) VALUES (3, 'Курьер_3'), (2, 'Продавец');"));
  EXPECT_EQ(Reply("!vacancies"), "Список вакансий:\n1) Дворник\n2) Продавец\n3) Курьер\\_3");
  ASSERT_TRUE(db_->Exec("DELETE FROM works;"));
  EXPECT_EQ(Reply("!вакансии"), "Список вакансий:");
}

struct JobCase {
  std::string name;
  std::string command;
  int64_t level;
  std::string expected;
  int64_t workId;  // the stored job afterwards
};

TEST_F(WorkTest, GetAJob) {
  // Job 2 asks for level 3, so level 2 is refused and 3 is just enough. Only the first argument is
  // read, and "+2" counts as 2. Taking the job already held succeeds too.
  const std::vector<JobCase> cases = {
      {"not a number", "!устроиться abc", 5, ErrorReply("не число: \"abc\""), 1},
      {"unknown job", "!устроиться 99", 5, ErrorReply("record not found"), 1},
      {"level too low", "!устроиться 2", 2, "Уровень слишком низкий для этой работы!", 1},
      {"exactly the required level", "!устроиться 2", 3, "Ты успешно устроился на работу!", 2},
      {"further arguments ignored, plus sign", "!getajob +2 потом", 4, "Ты успешно устроился на работу!", 2},
      {"the job one holds", "!getajob 1", 1, "Ты успешно устроился на работу!", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_TRUE(
        db_->Exec("INSERT INTO works (id, name, required_level) VALUES (2, 'Курьер', 3);"
                  "INSERT INTO users (tg_id, name, level, work_time) VALUES (5001, 'Foo', " +
                  std::to_string(c.level) + ", " + Ago(1min) + ");"));
    EXPECT_EQ(Reply(c.command), c.expected);
    const auto user = Player();
    EXPECT_EQ(user.WorkID, c.workId);
    EXPECT_EQ(user.WorkTime, kNow - 1min);  // changing jobs leaves the work clock alone
  }
}

TEST_F(WorkTest, GetAJobWithoutArgumentsLoadsNoPlayer) {
  // The missing argument is noticed before the player is loaded, so no row is created, unlike with
  // an argument that is present but not a number.
  EXPECT_EQ(Reply("!устроиться"), "Недостаточно аргументов");
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM users"), "0");
}

// A first-time player is created when loaded, also when the command fails later.
TEST_F(WorkTest, FailedGetAJobKeepsTheNewPlayer) {
  EXPECT_EQ(Reply("!устроиться abc"), ErrorReply("не число: \"abc\""));
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM users WHERE tg_id = " + std::to_string(kTg)), "1");
}

// With the in-memory reply queue the reply made inside the player's change
// goes to the sending queue at the commit and holds its update until it is
// out: the update is not finished while that call is unanswered, though the
// command has ended (a crash then delivers the update again).
TEST_F(WorkTest, ReplyMadeInTheChangeHoldsItsUpdateUntilItIsSent) {
  std::atomic<int> ended{0};
  testsupport::BotHarnessOptions options;
  options.configure = [&](tessera::Bot& bot) {
    plugins::RegisterEconomy(bot, plugins::EconomyOptions{.StartPassiveIncome = false});
    bot.SetCommandObserver([&](const std::string&, std::chrono::nanoseconds) { ++ended; });
  };
  harness_ = std::make_unique<testsupport::BotHarness>(options);
  ASSERT_TRUE(db_->Exec("INSERT INTO users (id, tg_id, name, work_time) VALUES (1, 5001, 'Foo', " + Ago(1h) + ")"));
  testsupport::FakeBotApi& api = harness_->Api();
  // Answered well within the hold a reply has on its update (2 s).
  api.SlowNext("sendMessage", 1, 1500ms);
  api.PushUpdate({{"message", testsupport::FakeBotApi::TextMessage("!работать", kTg, "Foo", kTg)}});
  ASSERT_TRUE(api.WaitForRequests("sendMessage", 1, 10s));
  for (int i = 0; i < 500 && ended.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ended.load(), 1);
  EXPECT_EQ(harness_->Bot().Stats().updatesHandled, 0u) << "finished before its reply was out";
  for (int i = 0; i < 1000 && harness_->Bot().Stats().updatesHandled == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(harness_->Bot().Stats().updatesHandled, 1u);
  EXPECT_NE(Player().Balance.String(), "0");
}

}  // namespace
}  // namespace economy_test
