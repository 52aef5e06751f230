// The Waifus plugin through the real dispatcher, the fake Bot API and a fresh
// game database per test: lists, cards and the search lottery.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "database/psql/store.h"
#include "database/psql/values.h"
#include "plugins/waifus/search.h"
#include "plugins/waifus/waifus.h"
#include "support/bot_harness.h"
#include "support/legacy_markdown.h"
#include "support/pg_fixture.h"
#include "utils/clock.h"

namespace {

using namespace std::chrono_literals;

// The Telegram id of the default player, not the users.id that owner_id refers to. Further players
// use kTg + 1 and up.
constexpr int64_t kTg = 7001;
// Noon on 1 May 2024. The clock stands still for a whole test, so recorded search times can be
// compared for equality.
const utils::TimePoint kNow{std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1} + 12h};

// The card for an ID without a row: empty name and fandom between the bold marks, and zero for
// every number.
const std::string kEmptyCard =
    "** из \"**\"\nРедкость: 0☆\nБонус к деньгам: x0.00\nБонус к опыту: x0.00\nРыночная стоимость: 0¥";
const std::string kLimit = "Вайфу можно искать раз в 4 часа.";
const std::string kNoFree = "Не осталось свободных вайфу... :(\nПопробуй позже или купи на рынке!";
const std::string kNothing = "Ты ничего не нашел!";

// A time stamp literal for SQL, quoted.
std::string Ts(utils::TimePoint t) { return "'" + database::psql::FormatTimestamp(t) + "'"; }

// One reply as the fake Bot API received it.
struct Reply {
  std::string method;
  std::string text;        // text of sendMessage, caption of sendPhoto
  std::string photo = "";  // sendPhoto only
};

// A row for AddWaifu with defaults for what a test does not care about. Name, fandom and image are
// put between single quotes in the SQL and must not contain one themselves.
struct Waifu {
  int64_t id;
  std::string name, fandom;
  int rarity = 3;
  // The bonuses and the price are pasted into the SQL unquoted, so they must be valid SQL numbers;
  // as text they reach the database digit for digit.
  std::string moneyBonus = "1", expBonus = "1", price = "0", image = "";
  std::string owner = "NULL";  // a users.id, or NULL while free
};

class WaifusTest : public ::testing::Test {
 protected:
  // The clock and the database have to be ready before the harness, whose constructor already
  // starts the bot's thread.
  void SetUp() override {
    utils::SetClockForTesting([] { return kNow; });
    db_ = std::make_unique<testsupport::PgTestDatabase>(testsupport::PgTestOptions{.loadSample = false});
    ASSERT_TRUE(db_->Ok());
    harness_ = std::make_unique<testsupport::BotHarness>([](tessera::Bot& bot) { plugins::RegisterWaifus(bot); });
  }
  // The harness goes first: its destructor joins the bot's thread, so the database, the test draw
  // and the fixed clock are taken away only after the bot has stopped.
  void TearDown() override {
    harness_.reset();
    db_.reset();
    plugins::waifus::SetSearchRandForTesting({});
    utils::SetClockForTesting({});
  }

  // Brings both kinds of send to one form, taking the caption as the text of a photo. A missing
  // field becomes an empty string instead of an exception.
  static std::vector<Reply> ToReplies(const std::vector<testsupport::Request>& requests) {
    std::vector<Reply> replies;
    for (const auto& r : requests) {
      if (r.method == "sendPhoto") {
        replies.push_back({r.method, r.body.value("caption", ""), r.body.value("photo", "")});
      } else {
        replies.push_back({r.method, r.body.value("text", ""), ""});
      }
    }
    return replies;
  }
  std::vector<Reply> Replies(const std::string& text, int64_t fromId = kTg, const std::string& name = "Foo") {
    return ToReplies(harness_->Send(text, fromId, name));
  }
  // The text of the one text message the command caused.
  std::string Text(const std::string& text, int64_t fromId = kTg, const std::string& name = "Foo") {
    const auto replies = Replies(text, fromId, name);
    if (replies.size() != 1 || replies[0].method != "sendMessage") {
      // The ASSERT macros need a void function, so the failure is recorded here and the test goes
      // on with an empty text.
      ADD_FAILURE() << text << ": " << replies.size() << " replies, not one text";
      return "";
    }
    return replies[0].text;
  }

  // searchTime is a finished SQL literal, quotes included, as Ts makes it. When it is empty the
  // column is left out and the database default applies.
  void AddPlayer(int64_t id, int64_t tg, const std::string& name, const std::string& searchTime = "") {
    db_->Exec("INSERT INTO users (id, tg_id, name" + std::string(searchTime.empty() ? "" : ", waifu_search_time") +
              ") VALUES (" + std::to_string(id) + ", " + std::to_string(tg) + ", '" + name + "'" +
              (searchTime.empty() ? "" : ", " + searchTime) + ")");
  }
  void AddWaifu(const Waifu& w) {
    db_->Exec(
        "INSERT INTO waifus (id, name, fandom, rarity, money_bonus, exp_bonus, market_price, image, owner_id) "
        "VALUES (" +
        std::to_string(w.id) + ", '" + w.name + "', '" + w.fandom + "', " + std::to_string(w.rarity) + ", " +
        w.moneyBonus + ", " + w.expBonus + ", " + w.price + ", '" + w.image + "', " + w.owner + ")");
  }
  // The tests expect an empty string for a free waifu, whose owner_id is NULL.
  std::string OwnerOf(int64_t waifuId) {
    return db_->QueryValue("SELECT owner_id FROM waifus WHERE id = " + std::to_string(waifuId));
  }
  utils::TimePoint SearchTime(int64_t tg = kTg) {
    auto [user, err] = database::psql::GetUser(tg);
    EXPECT_FALSE(err);
    return user.WaifuSearchTime;
  }
  // Every draw of the search gives `draw`; the pick among the free waifus is the first.
  static void ForceDraw(int64_t draw) {
    // The upper bound tells the two uses apart: the rarity draw asks for 0 to 100, the pick asks
    // for another range and gets its lowest value. A test must therefore not create so many free
    // waifus that the pick's upper bound is 100 as well.
    plugins::waifus::SetSearchRandForTesting([draw](int64_t min, int64_t max) { return max == 100 ? draw : min; });
  }

  std::unique_ptr<testsupport::PgTestDatabase> db_;
  std::unique_ptr<testsupport::BotHarness> harness_;
};

// Lines written to standard output while f runs.
template <class F>
std::vector<std::string> StdoutLines(F f) {
  ::testing::internal::CaptureStdout();
  // The bot prints from its own threads, so f must not return before the bot is done. Text and
  // Replies ensure that by waiting until it is idle.
  f();
  std::istringstream out(::testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, so looking for the rarity "3" does not match a longer line that merely
// contains that digit.
bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(WaifusTest, WaifuInfoArgumentsAndCards) {
  // The bonus 1.255 has three decimals and is expected on the card as x1.25; the price 1234567 is
  // expected in groups of three.
  AddWaifu({.id = 1,
            .name = "Асуна",
            .fandom = "SAO",
            .rarity = 4,
            .moneyBonus = "1.255",
            .expBonus = "2",
            .price = "1234567"});
  // The negative ID shows that a leading minus is read as part of the number; the price of 10 is
  // too short to be grouped.
  AddWaifu({.id = -3, .name = "Минус", .fandom = "Три", .rarity = 5, .price = "10"});
  AddWaifu({.id = 2, .name = "Рем", .fandom = "Re:Zero", .rarity = 5, .price = "1000", .image = "AgPhotoRem"});
  const std::string asuna =
      "*Асуна* из \"*SAO*\"\nРедкость: 4☆\nБонус к деньгам: x1.25\nБонус к опыту: x2.00\nРыночная стоимость: 1'234'567¥";
  const std::string noId = "Не указан ID вайфу!";
  const std::string noNumber = "Во время выполнения команды произошла ошибка!";
  // Anything but exactly one argument gives noId. One argument that is not wholly a 64-bit integer
  // gives noNumber: 1x has a trailing letter, and 9223372036854775808 is one above the largest
  // value. A valid number without a row, 404, is no error and gives the empty card.
  const struct {
    std::string command;
    Reply want;
  } cases[] = {
      {"!winfo", {"sendMessage", noId}},
      {"!winfo    ", {"sendMessage", noId}},
      {"!winfo 1 2", {"sendMessage", noId}},
      {"!winfo 1  2", {"sendMessage", noId}},
      {"!winfo abc", {"sendMessage", noNumber}},
      {"!winfo 1x", {"sendMessage", noNumber}},
      {"!winfo 9223372036854775808", {"sendMessage", noNumber}},
      {"!winfo 1", {"sendMessage", asuna}},
      {"!waifuinfo +1", {"sendMessage", asuna}},
      {"!winfo -3",
       {"sendMessage",
        "*Минус* из \"*Три*\"\nРедкость: 5☆\nБонус к деньгам: x1.00\nБонус к опыту: "
        "x1.00\nРыночная стоимость: 10¥"}},
      {"!винфо 404", {"sendMessage", kEmptyCard}},
      {"!winfo 2",
       {"sendPhoto",
        "*Рем* из \"*Re:Zero*\"\nРедкость: 5☆\nБонус к деньгам: x1.00\nБонус к опыту: x1.00\nРыночная стоимость: 1'000¥",
        "AgPhotoRem"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto replies = Replies(c.command);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].method, c.want.method);
    EXPECT_EQ(replies[0].text, c.want.text);
    EXPECT_EQ(replies[0].photo, c.want.photo);
  }
}

TEST_F(WaifusTest, MyWaifuListsOwnWaifusInIdOrder) {
  // There is no users row for kTg yet, and the reply is the bare text of the failed lookup.
  EXPECT_EQ(Text("!mywaifu"), "record not found");
  AddPlayer(10, kTg, "Foo");
  AddPlayer(11, kTg + 1, "Bar");
  EXPECT_EQ(Text("!моивайфу"), "Привет, Foo!\nСписок твоих вайфу:");
  // Inserted as 7 then 3 but expected as 3 then 7, so a list in insertion order would fail. The
  // owner is the users.id 10, not the Telegram id.
  AddWaifu({.id = 7, .name = "Б", .fandom = "Y", .rarity = 4, .owner = "10"});
  AddWaifu({.id = 3, .name = "А", .fandom = "X", .rarity = 3, .owner = "10"});
  // This one belongs to Bar and the next to nobody; neither may show up in Foo's list.
  AddWaifu({.id = 5, .name = "Чужая", .fandom = "Z", .owner = "11"});
  AddWaifu({.id = 6, .name = "Свободная", .fandom = "Z"});
  EXPECT_EQ(Text("!mywaifu"),
            "Привет, Foo!\nСписок твоих вайфу:\n*А* из \"*X*\" (3☆, ID: 3)\n*Б* из \"*Y*\" (4☆, ID: 7)");
}

TEST_F(WaifusTest, WaifuListShowsOwnersAndFreeWaifus) {
  // An empty catalogue gives the empty text, which the Bot API refuses.
  const auto empty = Replies("!wlist");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].text, "");
  AddPlayer(10, kTg, "Foo");
  // Inserted as 9, 4, 6 and expected as 4, 6, 9.
  AddWaifu({.id = 9, .name = "Б", .fandom = "Y", .rarity = 5, .owner = "10"});
  AddWaifu({.id = 4, .name = "А", .fandom = "X", .rarity = 3});
  AddWaifu({.id = 6, .name = "В", .fandom = "Z", .rarity = 4, .owner = "999"});  // the owner row is gone
  EXPECT_EQ(Text("!влист"),
            "*А* из \"*X*\" (3☆, ID: 4) Владелец: нет\n"
            "*В* из \"*Z*\" (4☆, ID: 6) Владелец: нет\n"
            "*Б* из \"*Y*\" (5☆, ID: 9) Владелец: Foo");
}

// The harness waits until the bot is idle, so an empty result means no reply was sent, not that
// one is still on its way.
TEST_F(WaifusTest, SellWaifuIsSilent) { EXPECT_TRUE(Replies("!sellwaifu").empty()); }

// A waifu named Snake_Case from A*B, owned by Foo_Bar: every text parses as the
// Bot API's Markdown and shows the values as stored.
TEST_F(WaifusTest, MarkedNamesStayReadable) {
  AddPlayer(10, kTg, "Foo_Bar");
  AddWaifu({.id = 1, .name = "Snake_Case", .fandom = "A*B", .owner = "10"});
  const struct {
    std::string command, wantPlain;
  } cases[] = {
      {"!winfo 1", "Snake_Case из \"A*B\"\n"},
      {"!wlist", "Snake_Case из \"A*B\" (3☆, ID: 1) Владелец: Foo_Bar"},
      {"!mywaifu", "Привет, Foo_Bar!\nСписок твоих вайфу:\nSnake_Case из \"A*B\" (3☆, ID: 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string text = Text(c.command);
    // Fails on marks that do not pair up, which is how an unescaped underscore or star in a name
    // would show.
    auto [parsed, err] = testsupport::ParseLegacyMarkdown(text);
    ASSERT_FALSE(err) << err->Message() << "\n" << text;
    // Only the beginning is compared, because the text expected for the card stops after its first
    // line.
    EXPECT_EQ(parsed.plain.substr(0, c.wantPlain.size()), c.wantPlain);
  }
}

TEST_F(WaifusTest, LimitAndNoFreeWaifusRecordNothing) {
  // With the clock at 12:00:00, a search made at 08:00:01 still blocks the next one, while one
  // made at 08:00:00 no longer does.
  const struct {
    std::string name;
    std::string searchTime;  // empty: a new player
    std::string want;
  } cases[] = {
      {"new player passes the limit", "", kNoFree},
      {"one second short of four hours", Ts(kNow - 4h + 1s), kLimit},
      {"exactly four hours", Ts(kNow - 4h), kNoFree},
  };
  int64_t tg = kTg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A player of its own for each case. The blocked one is kTg + 2, which the last check of this
    // test uses again.
    ++tg;
    if (!c.searchTime.empty()) AddPlayer(tg, tg, "Foo", c.searchTime);
    // A new player has no row to read yet. The search itself must create one, and its time must
    // still be zero after the refusal.
    const auto before = c.searchTime.empty() ? utils::kZeroTime : SearchTime(tg);
    std::string reply;
    const auto out = StdoutLines([&] { reply = Text("!wsearch", tg); });
    EXPECT_EQ(reply, c.want);
    EXPECT_EQ(SearchTime(tg), before);
    // A drawn rarity is printed on a line of its own, so the absence of all three shows that the
    // search ended before any draw.
    for (const char* rarity : {"3", "4", "5"}) EXPECT_FALSE(HasLine(out, rarity));
  }
  // The limit comes before the count of free waifus.
  AddWaifu({.id = 1, .name = "А", .fandom = "X"});
  EXPECT_EQ(Text("!wsearch", kTg + 2), kLimit);
}

TEST_F(WaifusTest, DrawsWithoutAFindRecordTheSearch) {
  AddWaifu({.id = 1, .name = "А", .fandom = "X", .rarity = 3});
  // The only waifu has rarity 3. A draw of 50 gives no rarity, 3 gives rarity 4 and 0 gives rarity
  // 5, so none of the cases can find it.
  const struct {
    int64_t draw;
    std::string rarityLine;  // empty: nothing is drawn, nothing printed
  } cases[] = {{50, ""}, {3, "4"}, {0, "5"}};
  int64_t tg = kTg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draw);
    ++tg;
    ForceDraw(c.draw);
    std::string reply;
    const auto out = StdoutLines([&] { reply = Text("!впоиск", tg); });
    EXPECT_EQ(reply, kNothing);
    // Unlike a refusal, a search that finds nothing uses up the player's turn.
    EXPECT_EQ(SearchTime(tg), kNow);
    EXPECT_EQ(OwnerOf(1), "");
    if (c.rarityLine.empty()) {
      for (const char* rarity : {"3", "4", "5"}) EXPECT_FALSE(HasLine(out, rarity));
    } else {
      EXPECT_TRUE(HasLine(out, c.rarityLine));
    }
    EXPECT_EQ(Text("!wsearch", tg), kLimit);  // the search was recorded
  }
}

TEST_F(WaifusTest, FoundWaifuBecomesThePlayers) {
  AddWaifu({.id = 1, .name = "Асуна", .fandom = "SAO", .rarity = 3, .price = "500"});
  AddWaifu({.id = 2, .name = "Рем", .fandom = "Re:Zero", .rarity = 4, .image = "AgPhotoRem"});
  const std::string card1 =
      "*Асуна* из \"*SAO*\"\nРедкость: 3☆\nБонус к деньгам: x1.00\nБонус к опыту: x1.00\nРыночная стоимость: 500¥";
  // 95 lies in the range 90 to 99, which means rarity 3, and only waifu 1 has that.
  ForceDraw(95);
  std::vector<Reply> replies;
  const auto out = StdoutLines([&] { replies = Replies("!wsearch", kTg, "Foo"); });
  EXPECT_TRUE(HasLine(out, "3"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].method, "sendMessage");
  EXPECT_EQ(replies[0].text, "Ты нашел новую вайфу!\n" + card1);
  auto [player, err] = database::psql::GetUser(kTg);
  ASSERT_FALSE(err);
  // The player was not added beforehand: the search creates the row, and the owner must be that
  // row's users.id rather than the Telegram id 7001.
  EXPECT_EQ(OwnerOf(1), std::to_string(player.ID));
  EXPECT_EQ(player.WaifuSearchTime, kNow);
  EXPECT_EQ(Text("!mywaifu"), "Привет, Foo!\nСписок твоих вайфу:\n*Асуна* из \"*SAO*\" (3☆, ID: 1)");
  EXPECT_EQ(Text("!wlist"),
            "*Асуна* из \"*SAO*\" (3☆, ID: 1) Владелец: Foo\n*Рем* из \"*Re:Zero*\" (4☆, ID: 2) Владелец: нет");

  // A waifu with a photo comes with it.
  ForceDraw(1);
  const auto photo = Replies("!waifusearch", kTg + 1, "Bar");
  ASSERT_EQ(photo.size(), 1u);
  EXPECT_EQ(photo[0].method, "sendPhoto");
  EXPECT_EQ(photo[0].photo, "AgPhotoRem");
  EXPECT_EQ(photo[0].text,
            "Ты нашел новую вайфу!\n*Рем* из \"*Re:Zero*\"\nРедкость: 4☆\nБонус к деньгам: x1.00\nБонус к опыту: "
            "x1.00\nРыночная стоимость: 0¥");
  EXPECT_NE(OwnerOf(2), "");
}

// Two players search at once for the last free waifu: both pass the count
// before either picks, and at most one of them gets it.
TEST_F(WaifusTest, LastFreeWaifuGoesToOnePlayer) {
  AddWaifu({.id = 1, .name = "Последняя", .fandom = "X", .rarity = 3});
  std::mutex mu;
  std::condition_variable bothDrew;
  int drawn = 0;
  // Makes the draw a meeting point. A search gets here only after it has counted the free waifus,
  // so holding it until the second arrives means both have seen the same free one.
  plugins::waifus::SetSearchRandForTesting([&](int64_t min, int64_t max) -> int64_t {
    // The pick must not wait or be counted; it returns the first entry at once.
    if (max != 100) return min;
    std::unique_lock lock(mu);
    ++drawn;
    bothDrew.notify_all();
    // Bounded: should the other search never get here, this one goes on alone.
    bothDrew.wait_for(lock, 10s, [&] { return drawn >= 2; });
    return 95;
  });
  using testsupport::FakeBotApi;
  // Both updates are pushed together, since Send waits for the bot to go idle and would run the
  // searches one after the other.
  const auto ids = harness_->Api().PushUpdates({{{"message", FakeBotApi::TextMessage("!wsearch", kTg, "A")}},
                                                {{"message", FakeBotApi::TextMessage("!wsearch", kTg + 1, "B")}}});
  ASSERT_TRUE(harness_->Api().WaitForOffsetBeyond(ids.back(), 10s));
  // The wait above shows only that the bot has taken both updates; this one lets the handlers
  // finish, after which drawn is read without the lock.
  harness_->Bot().WaitForIdle();
  // Any other count means the two searches did not meet at the draw, and the checks below would
  // say nothing about the race.
  EXPECT_EQ(drawn, 2);

  std::vector<std::string> texts;
  for (const auto& r : ToReplies(harness_->Api().Requests("sendMessage"))) texts.push_back(r.text);
  ASSERT_EQ(texts.size(), 2u);
  // Either player may win, so the replies are counted instead of being matched to a player.
  const auto found = std::count_if(texts.begin(), texts.end(),
                                   [](const std::string& t) { return t.starts_with("Ты нашел новую вайфу!"); });
  EXPECT_EQ(found, 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kNothing), 1);
  const std::string owner = OwnerOf(1);
  // Without an owner the query asks for id 0, so the test fails on the count rather than on broken
  // SQL.
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM users WHERE id = " + (owner.empty() ? "0" : owner)), "1");
  // Both searches are recorded, that of the player who came away empty-handed as well.
  EXPECT_EQ(SearchTime(kTg), kNow);
  EXPECT_EQ(SearchTime(kTg + 1), kNow);
}

}  // namespace
