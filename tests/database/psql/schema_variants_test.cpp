// The store on databases that operators made themselves: db/schema.sql with
// other column types, extra columns, serial ids, no unique index on tg_id and
// the columns in another order. Each variant runs every command and the
// passive-income pass through a whole bot, then reads the rows back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "database/psql/store.h"
#include "database/psql/values.h"
#include "plugins/admin/admin.h"
#include "plugins/economy/economy.h"
#include "plugins/economy/passive_income.h"
#include "plugins/waifus/search.h"
#include "plugins/waifus/waifus.h"
#include "support/bot_harness.h"
#include "support/pg_fixture.h"
#include "tessera/ops/logger.h"
#include "utils/clock.h"

namespace {

using namespace std::chrono_literals;
namespace psql = database::psql;

// Noon UTC on 1 May 2024. Waiting times and stored timestamps are measured from this one instant,
// which lets the checks compare times for equality.
const utils::TimePoint kNow{std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1} + 12h};
constexpr int64_t kPlayer = 9001;  // plays every command
constexpr int64_t kAway = 9002;    // credited by the pass

// Gives a quoted SQL literal ready to be joined into a statement: Ago(5h) is 07:00 UTC of the same
// day.
std::string Ago(std::chrono::hours h) { return "'" + psql::FormatTimestamp(kNow - h) + "'"; }

// An empty sql leaves the schema as it is, which makes that variant the baseline for the others.
struct Variant {
  std::string name;
  std::string sql;  // run after db/schema.sql, before the catalogue
};

// GoogleTest finds this by the argument's type and prints the short name in failures instead of
// the raw object.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// users rebuilt with its columns in reverse order, a serial integer id, extra
// columns with defaults and no index on tg_id.
const char* kReorderedUsers = R"sql(
DROP TABLE users;
CREATE TABLE users (
  waifu_search_time  timestamptz  NOT NULL DEFAULT '0001-01-01 00:00:00+00',
  btc_income         numeric      NOT NULL DEFAULT 0,
  exp_income         integer      NOT NULL DEFAULT 0,
  money_income       numeric      NOT NULL DEFAULT 0,
  fraction_id        integer,
  created_at         timestamptz  NOT NULL DEFAULT now(),
  donat              integer      NOT NULL DEFAULT 0,
  greeting           text         NOT NULL DEFAULT 'Привет',
  pair_id            integer,
  invested           numeric      NOT NULL DEFAULT 0,
  btc                numeric      NOT NULL DEFAULT 0,
  income_time        timestamptz  NOT NULL DEFAULT '0001-01-01 00:00:00+00',
  miner_id           integer,
  maid_id            integer,
  business_id        integer,
  auto_id            integer,
  work_time          timestamptz  NOT NULL DEFAULT '0001-01-01 00:00:00+00',
  work_id            integer      NOT NULL DEFAULT 1,
  exp                bigint       NOT NULL DEFAULT 0,
  level              integer      NOT NULL DEFAULT 1,
  group_id           integer      NOT NULL DEFAULT 1,
  name               text         NOT NULL DEFAULT '',
  balance            numeric      NOT NULL DEFAULT 0,
  tg_id              bigint       NOT NULL,
  note               text         DEFAULT 'none',
  id                 serial       PRIMARY KEY
);
ALTER TABLE shop_business DROP COLUMN name, DROP COLUMN price;
ALTER TABLE shop_business ADD COLUMN price numeric NOT NULL DEFAULT 0, ADD COLUMN name text NOT NULL DEFAULT '';
)sql";

// A new entry must leave tables that kCatalogue can still fill, since it runs afterwards and names
// its columns. Its name must also stay unique once the characters that test names do not allow are
// replaced.
const std::vector<Variant> kVariants = {
    {"the project's own schema", ""},
    {"mixed integer widths",
     "ALTER TABLE shop_maid ALTER COLUMN id TYPE integer;"
     "ALTER TABLE users ALTER COLUMN maid_id TYPE integer, ALTER COLUMN group_id TYPE smallint,"
     " ALTER COLUMN level TYPE integer, ALTER COLUMN exp_income TYPE integer, ALTER COLUMN donat TYPE smallint,"
     " ALTER COLUMN business_id TYPE smallint, ALTER COLUMN tg_id TYPE bigint;"
     "ALTER TABLE groups ALTER COLUMN id TYPE smallint, ALTER COLUMN max_waifus TYPE smallint;"
     "ALTER TABLE works ALTER COLUMN id TYPE integer, ALTER COLUMN min_exp TYPE integer,"
     " ALTER COLUMN required_level TYPE smallint;"
     "ALTER TABLE shop_business ALTER COLUMN id TYPE smallint;"
     "ALTER TABLE waifus ALTER COLUMN owner_id TYPE integer, ALTER COLUMN rarity TYPE smallint;"
     "ALTER TABLE fractions ALTER COLUMN id TYPE integer;"},
    {"serial ids without identity",
     "ALTER TABLE users ALTER COLUMN id DROP IDENTITY, ALTER COLUMN id TYPE integer;"
     "CREATE SEQUENCE users_id_seq OWNED BY users.id;"
     "ALTER TABLE users ALTER COLUMN id SET DEFAULT nextval('users_id_seq');"
     "ALTER TABLE waifus ALTER COLUMN id DROP IDENTITY, ALTER COLUMN id TYPE integer;"},
    {"amounts numeric(p,s) and double precision",
     "ALTER TABLE users ALTER COLUMN balance TYPE numeric(30,4), ALTER COLUMN btc TYPE double precision,"
     " ALTER COLUMN money_income TYPE numeric(30,8), ALTER COLUMN btc_income TYPE double precision,"
     " ALTER COLUMN invested TYPE numeric(20,2);"
     "ALTER TABLE works ALTER COLUMN money_income TYPE numeric(12,2);"
     "ALTER TABLE groups ALTER COLUMN multiplier TYPE double precision, ALTER COLUMN sale TYPE numeric(5,2);"
     "ALTER TABLE shop_business ALTER COLUMN income TYPE numeric(12,2);"
     "ALTER TABLE shop_maid ALTER COLUMN income TYPE double precision;"
     "ALTER TABLE waifus ALTER COLUMN money_bonus TYPE double precision, ALTER COLUMN exp_bonus TYPE numeric(6,3);"},
    {"amounts as text",
     "ALTER TABLE users ALTER COLUMN balance TYPE text, ALTER COLUMN btc TYPE text, ALTER COLUMN invested TYPE text,"
     " ALTER COLUMN money_income TYPE text, ALTER COLUMN btc_income TYPE text;"
     "ALTER TABLE users ALTER COLUMN balance SET DEFAULT '0', ALTER COLUMN btc SET DEFAULT '0';"
     "ALTER TABLE works ALTER COLUMN money_income TYPE text;"
     "ALTER TABLE groups ALTER COLUMN multiplier TYPE text, ALTER COLUMN sale TYPE text;"
     "ALTER TABLE shop_business ALTER COLUMN income TYPE text, ALTER COLUMN price TYPE text;"
     "ALTER TABLE shop_miner ALTER COLUMN income TYPE text;"
     "ALTER TABLE waifus ALTER COLUMN money_bonus TYPE text, ALTER COLUMN market_price TYPE text;"},
    {"amounts as integers",
     "ALTER TABLE users ALTER COLUMN balance TYPE bigint, ALTER COLUMN invested TYPE integer,"
     " ALTER COLUMN money_income TYPE bigint;"
     "ALTER TABLE works ALTER COLUMN money_income TYPE integer;"
     "ALTER TABLE shop_business ALTER COLUMN income TYPE bigint, ALTER COLUMN price TYPE bigint;"
     "ALTER TABLE shop_maid ALTER COLUMN income TYPE smallint;"
     "ALTER TABLE waifus ALTER COLUMN market_price TYPE integer;"},
    {"timestamps without time zone and varchar texts",
     "ALTER TABLE users ALTER COLUMN work_time TYPE timestamp, ALTER COLUMN income_time TYPE timestamp,"
     " ALTER COLUMN waifu_search_time TYPE timestamp, ALTER COLUMN name TYPE varchar(64),"
     " ALTER COLUMN greeting TYPE varchar(32);"
     "ALTER TABLE groups ALTER COLUMN name TYPE varchar(50);"
     "ALTER TABLE works ALTER COLUMN name TYPE varchar(50);"
     "ALTER TABLE waifus ALTER COLUMN name TYPE varchar(100), ALTER COLUMN image TYPE varchar(200);"},
    {"extra columns and no unique tg_id",
     "DROP INDEX users_tg_id_key;"
     "ALTER TABLE users ADD COLUMN created_at timestamptz NOT NULL DEFAULT now(), ADD COLUMN note text DEFAULT '';"
     "ALTER TABLE groups ADD COLUMN colour text NOT NULL DEFAULT 'red';"
     "ALTER TABLE shop_maid ADD COLUMN rank integer NOT NULL DEFAULT 0;"
     "ALTER TABLE waifus ADD COLUMN added timestamp NOT NULL DEFAULT now();"},
    {"columns in another order", kReorderedUsers},
};

// Two jobs, one item of each income kind, two free waifus of rarity 3.
const char* kCatalogue =
    "INSERT INTO works (id, name, required_level, money_income, min_exp, max_exp) VALUES (2, 'Курьер', 1, 250, 3, 8);"
    "INSERT INTO shop_business (id, name, price, income) VALUES (1, 'Ларёк', 5000, 100);"
    "INSERT INTO shop_maid (id, name, price, income) VALUES (1, 'Мэри', 3000, 10);"
    "INSERT INTO shop_miner (id, name, price, income) VALUES (1, 'GTX', 7000, 0.001);"
    "INSERT INTO waifus (id, name, rarity, exp_bonus, money_bonus, market_price, fandom, image) VALUES"
    " (1, 'Аска', 3, 1, 1, 10, 'Евангелион', ''), (2, 'Рей', 3, 1, 1, 20, 'Евангелион', '');";

// Replaces the clock for each variant. The database is opened in the test body, because its shape
// depends on the parameter.
class SchemaVariantsTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    utils::SetClockForTesting([] { return kNow; });
  }
  void TearDown() override {
    // Done here and not at the end of the test, because a failed ASSERT leaves the body early and
    // these hooks would carry over into the next variant.
    plugins::waifus::SetSearchRandForTesting({});
    utils::SetClockForTesting({});
  }
};

// A message with a picture has its words in caption, not text, so both are tried. The last
// fallback makes a reply without words readable in a failure.
std::string TextOf(const testsupport::Request& r) {
  return r.body.value("text", r.body.value("caption", std::string("<no text>")));
}

// The commands form one story on one player, and later checks rest on earlier steps: the work pays
// before the job changes, and the waifu found by the search is the one listed afterwards. Moving a
// step changes the expected numbers.
TEST_P(SchemaVariantsTest, EveryCommandAndThePassWork) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false});
  ASSERT_TRUE(db.Ok());
  // The variant comes before the catalogue and the bot, so the rows are inserted into the altered
  // columns and the bot's first queries already meet them.
  ASSERT_TRUE(db.Exec(GetParam().sql));
  ASSERT_TRUE(db.Exec(kCatalogue));
  // The pass is not started with the bot: it is called by hand below, so that exactly one runs, at
  // a known point. The bot is declared after db and so is destroyed before it.
  testsupport::BotHarness bot([](tessera::Bot& b) {
    plugins::RegisterEconomy(b, plugins::EconomyOptions{.StartPassiveIncome = false});
    plugins::RegisterWaifus(b);
    plugins::RegisterAdmin(b);
  });
  // The search draws 95 (rarity 3), then the first free waifu.
  plugins::waifus::SetSearchRandForTesting([](int64_t min, int64_t max) { return max == 100 ? 95 : min; });

  // Sends a command and demands exactly one reply without the general error text, so even the
  // calls whose result is ignored are checked. It returns an empty string on a wrong count and
  // lets the test go on, which shows all the commands a variant breaks.
  auto one = [&](const std::string& text) {
    const auto replies = bot.Send(text, kPlayer, "Игрок");
    if (replies.size() != 1) {
      ADD_FAILURE() << text << ": " << replies.size() << " replies";
      return std::string();
    }
    const std::string reply = TextOf(replies.front());
    EXPECT_EQ(reply.find("произошла ошибка"), std::string::npos) << text << ": " << reply;
    return reply;
  };

  // rfind with position 0 tests for a prefix. The experience that follows is random, so only the
  // money is fixed.
  EXPECT_EQ(one("!работать").rfind("Ты заработал 100¥ и ", 0), 0u);
  // Taken after the first work, so the 100¥ came from job 1, the default, and not from the 250¥ of
  // Курьер. Its required level of 1 lets a new player in.
  EXPECT_EQ(one("!устроиться 2"), "Ты успешно устроился на работу!");
  // kCatalogue adds only job 2; Дворник is already in the works table before it.
  EXPECT_EQ(one("!вакансии"), "Список вакансий:\n1) Дворник\n2) Курьер");
  one("!профиль");
  one("!о группе");
  // Gives the player the three income items directly, without buying them, so the balance stays at
  // 100. The earlier commands have already created the row that this updates.
  ASSERT_TRUE(db.Exec("UPDATE users SET business_id = 1, maid_id = 1, miner_id = 1, income_time = " + Ago(5h) +
                      " WHERE tg_id = " + std::to_string(kPlayer)));
  // Five hours have passed but one portion is paid: 100 from the business, 10 from the maid as
  // experience, 0.001 from the miner.
  EXPECT_EQ(one("!собрать"),
            "Ты собрал 100¥, 10 опыта, 0.001000₿.\nПриходи через 02:00:00");
  // The stubbed draw picks the first free waifu of rarity 3, id 1. She then belongs to the player,
  // which the next command relies on, while Рей stays free.
  EXPECT_EQ(one("!впоиск").rfind("Ты нашел новую вайфу!\n*Аска*", 0), 0u);
  EXPECT_NE(one("!моивайфу").find("Аска"), std::string::npos);
  EXPECT_NE(one("!влист").find("Рей"), std::string::npos);
  EXPECT_NE(one("!винфо 1").find("Аска"), std::string::npos);

  // Added only now, so that no command has touched this player. The columns are named, so the
  // insert works in any column order, and those left out take their defaults.
  ASSERT_TRUE(
      db.Exec("INSERT INTO users (tg_id, name, group_id, level, exp, work_id, business_id, income_time) VALUES"
              " (" +
              std::to_string(kAway) + ", 'Ушёл', 1, 1, 0, 1, 1, " + Ago(4h) + ")"));
  auto logger = tessera::CreateLogger();
  plugins::economy::StuckPlayers stuck;
  // The player has just collected, so nothing is due there; the one to be credited is the player
  // who is away.
  plugins::economy::PassiveIncomePass(*logger, stuck);

  auto [player, err] = psql::GetUser(kPlayer);
  ASSERT_FALSE(err) << err->Message();
  // 100 from the work and 100 collected. The pass must not add to it.
  EXPECT_EQ(player.Balance, utils::Amount::FromInt(200));
  EXPECT_EQ(player.WorkID, 2);
  ASSERT_TRUE(player.Work.has_value());
  EXPECT_EQ(player.Work->Name, "Курьер");
  EXPECT_GE(player.Exp, 11);  // 1 to 4 from the work, 10 from the maid
  EXPECT_LE(player.Exp, 14);
  // Compared exactly: 0.001 must survive the trip through a numeric, a double precision or a text
  // column without rounding.
  EXPECT_EQ(player.BTC, utils::Amount::FromString("0.001").value);
  // Also holds for columns without a time zone, where a reading in local time would shift the
  // value by the zone's offset.
  EXPECT_EQ(player.IncomeTime, kNow);
  EXPECT_EQ(player.WorkTime, kNow);
  EXPECT_EQ(player.WaifuSearchTime, kNow);
  EXPECT_EQ(player.Greeting, "Привет");
  // owner_id refers to the row's id in users, not to the Telegram id 9001.
  EXPECT_EQ(db.QueryValue("SELECT owner_id::text FROM waifus WHERE id = 1"), std::to_string(player.ID));
  // Two variants have no unique index on tg_id, so the database itself would accept a second row;
  // the store must still keep to one.
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM users WHERE tg_id = " + std::to_string(kPlayer)), "1");

  auto [away, awayErr] = psql::GetUser(kAway);
  ASSERT_FALSE(awayErr) << awayErr->Message();
  // One pass credits a quarter of the business's 100 and moves income_time on by two hours, from
  // four hours ago to two, though more time has passed.
  EXPECT_EQ(away.MoneyIncome, utils::Amount::FromInt(25));
  EXPECT_EQ(away.IncomeTime, kNow - 2h);
  // Credited money waits in MoneyIncome; the balance does not change until the player collects.
  EXPECT_TRUE(away.Balance.IsZero());
}

INSTANTIATE_TEST_SUITE_P(Schemas, SchemaVariantsTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so
                           // "numeric(p,s) and" becomes "numeric_p_s__and". The cast is needed
                           // because isalnum is undefined for negative char values.
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
