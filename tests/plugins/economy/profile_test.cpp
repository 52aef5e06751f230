// The read-only Economy commands: profile, group card, about, code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/economy/economy_fixture.h"
#include "support/legacy_markdown.h"

namespace economy_test {
namespace {

// Sends the commands that only show data and compares the whole reply with the expected text, then
// parses it as legacy Markdown to prove that names with marks don't break the message. The table
// of ReplyCase rows covers the profile and the group card; each row seeds the database with its
// SQL, sends one command under the given first name and checks the answer. Separate tests cover a
// failing load, the about text and the two words of each command.
struct ReplyCase {
  std::string name;
  std::string setup;  // SQL run before the command
  std::string command;
  std::string firstName;
  std::string expected;
};

class ReadOnlyCommandsTest : public EconomyTest {};

TEST_F(ReadOnlyCommandsTest, RepliesExactly) {
  // The distance to the next level is a threshold minus the experience: 300 + 468 puts it at 768
  // for level 3, 0 + 48 at 48 for level 1. With the int64 minimum, 48 minus the experience would
  // pass the int64 maximum, so the maximum is shown. The sale is the share of the price still
  // paid: 0.85 shows as 15%, 1 as 0%. A stored name wins over the sender's first name, as the row
  // with "Other" shows.
  const std::vector<ReplyCase> cases = {
      {"first-time profile", "", "!профиль", "Foo",
       "🖤Привет, Foo🖤\n🆔ID: 1\n🔰Фракция: нет\n📊Группа: Игрок (ID: 1, x1.0)\n❤️Пара: нет\n"
       "💡Уровень: 1 (0 опыта, 48 опыта до повышения)\n💴Баланс: 0¥ (0 ), 0₿\n💼Работа: Дворник (ID: 1)\n"
       "🚘Авто: нет\n🏢Бизнес: нет\n👩🦳Горничная: нет\n🖥Майнер: нет"},
      {"full profile with marks in names",
       "UPDATE groups SET multiplier = 1.5 WHERE id = 1;"
       "INSERT INTO shop_auto (id, name) VALUES (2, 'Лада_2107');"
       "INSERT INTO shop_business (id, name, income) VALUES (3, 'Ларёк', 10);"
       "INSERT INTO shop_maid (id, name, income) VALUES (4, 'Мэри', 1);"
       "INSERT INTO shop_miner (id, name, income) VALUES (5, 'GTX *1080*', 0.001);"
       "INSERT INTO fractions (id, name) VALUES (6, 'Кланы [X]');"
       "INSERT INTO users (id, tg_id, name) VALUES (7, 6001, 'Пара');"
       "INSERT INTO users (id, tg_id, name, greeting, balance, btc, level, exp, auto_id, business_id,"
       " maid_id, miner_id, pair_id, fraction_id)"
       " VALUES (8, 5001, 'Foo_Bar', 'Хай', 500, 0.5, 3, 300, 2, 3, 4, 5, 7, 6);",
       "!profile", "Other",
       "🖤Хай, Foo\\_Bar🖤\n🆔ID: 8\n🔰Фракция: Кланы \\[X]\n📊Группа: Игрок (ID: 1, x1.5)\n❤️Пара: Пара\n"
       "💡Уровень: 3 (300 опыта, 468 опыта до повышения)\n💴Баланс: 500¥ (500 ), 0.5₿\n"
       "💼Работа: Дворник (ID: 1)\n🚘Авто: Лада\\_2107 (ID: 2)\n🏢Бизнес: Ларёк (ID: 3)\n"
       "👩🦳Горничная: Мэри (ID: 4)\n🖥Майнер: GTX \\*1080\\* (ID: 5)"},
      {"profile with arguments, large balance",
       "INSERT INTO users (id, tg_id, name, balance) VALUES (3, 5001, 'Foo', 1234567.5);", "!профиль что-то", "Foo",
       "🖤Привет, Foo🖤\n🆔ID: 3\n🔰Фракция: нет\n📊Группа: Игрок (ID: 1, x1.0)\n❤️Пара: нет\n"
       "💡Уровень: 1 (0 опыта, 48 опыта до повышения)\n💴Баланс: 1'234'567.5¥ (1 млн.), 0₿\n"
       "💼Работа: Дворник (ID: 1)\n🚘Авто: нет\n🏢Бизнес: нет\n👩🦳Горничная: нет\n🖥Майнер: нет"},
      {"profile of an experience at the int64 minimum: the distance is held at the limit",
       "INSERT INTO users (id, tg_id, name, exp) VALUES (3, 5001, 'Foo', -9223372036854775808);", "!профиль", "Foo",
       "🖤Привет, Foo🖤\n🆔ID: 3\n🔰Фракция: нет\n📊Группа: Игрок (ID: 1, x1.0)\n❤️Пара: нет\n"
       "💡Уровень: 1 (-9223372036854775808 опыта, 9223372036854775807 опыта до повышения)\n💴Баланс: 0¥ (0 ), 0₿\n"
       "💼Работа: Дворник (ID: 1)\n🚘Авто: нет\n🏢Бизнес: нет\n👩🦳Горничная: нет\n🖥Майнер: нет"},
      {"group card: sale 1, multiplier 1.5, only tester",
       "UPDATE groups SET multiplier = 1.5, sale = 1, is_tester = true, max_waifus = 5 WHERE id = 1;", "!о группе",
       "Foo",
       "Привет, Foo!\n📝Твоя группа: Игрок\n📉Твоя скидка: 0%\n📈Твой множитель: x1.50\n👩🏼Максимум вайфу: 5\n"
       "🔓Бета-тестер: ✅"},
      {"group card: sale 0.85, vip and admin",
       "UPDATE groups SET name = 'VIP_1', multiplier = 2, sale = 0.85, is_vip = true, is_admin = true,"
       " max_waifus = 20 WHERE id = 1;",
       "!group", "Foo_Bar",
       "Привет, Foo\\_Bar!\n📝Твоя группа: VIP\\_1\n📉Твоя скидка: 15%\n📈Твой множитель: x2.00\n"
       "👩🏼Максимум вайфу: 20\n🎏Доступ к ВИП функциям: ✅\n🖥️Доступ к админ функциям: ✅"},
      {"profile without a group row", "INSERT INTO users (tg_id, name, group_id) VALUES (5001, 'Foo', 9);", "!профиль",
       "Foo", ErrorReply("группа игрока не найдена")},
      {"profile without a job row", "INSERT INTO users (tg_id, name, work_id) VALUES (5001, 'Foo', 9);", "!профиль",
       "Foo", ErrorReply("работа игрока не найдена")},
      {"group card without a group row", "INSERT INTO users (tg_id, name, group_id) VALUES (5001, 'Foo', 9);",
       "!о группе", "Foo", ErrorReply("группа игрока не найдена")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same player ids and change the default group, so each one has to start
    // without the rows of the one before.
    Fresh();
    // The added SELECT gives Exec a statement to run whatever the case's setup holds.
    ASSERT_TRUE(db_->Exec(c.setup + "SELECT 1;"));
    const std::string reply = Reply(c.command, c.firstName);
    EXPECT_EQ(reply, c.expected);
    // The exact comparison would also accept an expected text with an unbalanced mark, which the
    // Bot API refuses; parsing the reply rules that out.
    auto parsed = testsupport::ParseLegacyMarkdown(reply);
    EXPECT_FALSE(parsed.err) << parsed.err->Message();
  }
}

TEST_F(ReadOnlyCommandsTest, MarkedFirstNameShowsAsIs) {
  // No player is stored yet, so the name comes from the message. The raw reply carries it as
  // Foo\_Bar, and only the parsed text has the bare underscore again.
  const std::string reply = Reply("!профиль", "Foo_Bar");
  auto [text, err] = testsupport::ParseLegacyMarkdown(reply);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_THAT(text.plain, ::testing::StartsWith("🖤Привет, Foo_Bar🖤\n"));
}

TEST_F(ReadOnlyCommandsTest, ProfileLoadFailureIsAnsweredEscaped) {
  // With the table renamed, the profile's load fails with a database error that names shop_auto.
  // Its underscore must reach the chat escaped, since a lone one opens italics that never close.
  ASSERT_TRUE(db_->Exec("ALTER TABLE shop_auto RENAME TO shop_auto_gone;"));
  const std::string reply = Reply("!профиль");
  EXPECT_THAT(reply, ::testing::HasSubstr("shop\\_auto"));
  EXPECT_THAT(reply, ::testing::Not(::testing::HasSubstr("Во время выполнения")));
  auto parsed = testsupport::ParseLegacyMarkdown(reply);
  EXPECT_FALSE(parsed.err) << parsed.err->Message();
}

TEST_F(ReadOnlyCommandsTest, AboutNamesCompilerAndFrameworkVersion) {
  // MatchesRegex has to match the whole reply, so nothing may stand before or after the two lines.
  // The compiler's numbers are left open, but the framework's version is fixed here and must be
  // changed along with it.
  EXPECT_THAT(Reply("!о боте"), ::testing::MatchesRegex("GCC: [0-9]+\\.[0-9]+\\.[0-9]+\nВерсия tessera: 0\\.1\\.4"));
  EXPECT_EQ(Reply("!about"), Reply("!о боте"));
}

TEST_F(ReadOnlyCommandsTest, BothWordsOfEachCommandLeadToIt) {
  const std::vector<std::pair<std::string, std::string>> words = {
      {"!profile", "!профиль"}, {"!group", "!о группе"}, {"!vacancies", "!вакансии"}};
  for (const auto& [en, ru] : words) {
    SCOPED_TRACE(en);
    // The English word goes first on a database without the player, so the Russian one meets the
    // row made by the first call and must still give the same text.
    const std::string reply = Reply(en);
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(Reply(ru), reply);
  }
  // Both words of this command must send nothing at all, so the list of replies is checked and not
  // a single reply.
  EXPECT_TRUE(Replies("!код").empty());
  EXPECT_TRUE(Replies("!code").empty());
}

}  // namespace
}  // namespace economy_test
