// The SQL of every statement the store runs, and the builders of the long
// write statements.
#include "database/psql/statements.h"

#include <string>
#include <vector>

namespace database::psql::detail {

// The users columns as the reads select them, in field order (24 columns).
// Amounts and time stamps come back as text whatever the column's type.
#define BOT_USER_COLUMNS(a)                                                                                          \
  a ".id, " a ".tg_id, " a ".balance::text, " a ".name, " a ".group_id, " a ".level, " a ".exp, " a ".work_id, " a   \
    ".work_time::text, " a ".auto_id, " a ".business_id, " a ".maid_id, " a ".miner_id, " a ".income_time::text, " a \
    ".btc::text, " a ".invested::text, " a ".pair_id, " a ".greeting, " a ".donat, " a ".fraction_id, " a            \
    ".money_income::text, " a ".exp_income, " a ".btc_income::text, " a ".waifu_search_time::text"

// The player read: the users row and its seven associations.
#define BOT_PLAYER_COLUMNS \
  "SELECT " BOT_USER_COLUMNS("u") ", "                                                                   \
  "g.id, g.name, g.is_admin, g.is_vip, g.is_tester, g.multiplier::text, g.sale::text, g.max_waifus, "    \
  "w.id, w.name, w.required_level, w.money_income::text, w.min_exp, w.max_exp, "                         \
  "a.id, a.name, a.price::text, "                                                                        \
  "b.id, b.name, b.price::text, b.income::text, "                                                        \
  "m.id, m.name, m.price::text, m.income::text, "                                                        \
  "n.id, n.name, n.price::text, n.income::text, "                                                        \
  "f.id, f.name, f.owner_id, f.money::text, f.exp, f.level "

// The tables of the player read.
#define BOT_PLAYER_FROM                                \
  "FROM users u "                                      \
  "LEFT JOIN groups g ON g.id = u.group_id "           \
  "LEFT JOIN works w ON w.id = u.work_id "             \
  "LEFT JOIN shop_auto a ON a.id = u.auto_id "         \
  "LEFT JOIN shop_business b ON b.id = u.business_id " \
  "LEFT JOIN shop_maid m ON m.id = u.maid_id "         \
  "LEFT JOIN shop_miner n ON n.id = u.miner_id "       \
  "LEFT JOIN fractions f ON f.id = u.fraction_id "

#define BOT_PLAYER_READ BOT_PLAYER_COLUMNS BOT_PLAYER_FROM

#define BOT_WAIFU_COLUMNS \
  "w.id, w.name, w.rarity, w.exp_bonus::text, w.money_bonus::text, w.market_price::text, w.fandom, w.image, w.owner_id"

const Statement kGetUser{"psql_get_user", BOT_PLAYER_READ "WHERE u.tg_id = $1::bigint LIMIT 1"};
const Statement kGetAllUsers{"psql_get_all_users", BOT_PLAYER_READ};
// The locked reads end with the id of their transaction, which the row lock
// has just given one: what a commit of unknown outcome is looked up by.
#define BOT_LOCKED_PLAYER_READ BOT_PLAYER_COLUMNS ", txid_current()::text " BOT_PLAYER_FROM
const Statement kLockUserByTelegramId{"psql_lock_user_by_tg",
                                      BOT_LOCKED_PLAYER_READ "WHERE u.tg_id = $1::bigint LIMIT 1 FOR UPDATE OF u"};
const Statement kLockUserById{"psql_lock_user_by_id", BOT_LOCKED_PLAYER_READ "WHERE u.id = $1::bigint FOR UPDATE OF u"};
const Statement kGetPairs{"psql_get_pairs",
                          "SELECT " BOT_USER_COLUMNS("u") " FROM users u WHERE u.id = ANY($1::bigint[])"};

const Statement kLockTelegramId{"psql_lock_tg_id", "SELECT pg_advisory_xact_lock($1::int4, $2::int4)"};
const Statement kUserExists{"psql_user_exists", "SELECT 1 FROM users WHERE tg_id = $1::bigint LIMIT 1"};
// The creation of a missing player inside a locked change: the lock is taken
// only when the row is missing, and the insert (a statement of its own, so it
// sees what a creator that held the lock before committed) makes the row
// unless it exists; it returns the new row's id.
const Statement kLockTelegramIdIfMissing{
    "psql_lock_tg_id_if_missing",
    "SELECT pg_advisory_xact_lock($1::int4, $2::int4) WHERE NOT EXISTS (SELECT 1 FROM users WHERE tg_id = $3::bigint)"};
const Statement kInsertUserIfMissing{
    "psql_insert_user_if_missing",
    "INSERT INTO users (tg_id, name, group_id, level, exp, work_id, greeting, donat, balance, btc, invested, "
    "money_income, btc_income, exp_income, work_time, income_time, waifu_search_time, "
    "auto_id, business_id, maid_id, miner_id, pair_id, fraction_id) "
    "SELECT $1::bigint, $2::text, 1, 1, 0, 1, 'Привет'::text, 0, 0, 0, 0, 0, 0, 0, "
    "'0001-01-01 00:00:00+00'::timestamptz, '0001-01-01 00:00:00+00'::timestamptz, "
    "'0001-01-01 00:00:00+00'::timestamptz, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, NULL::bigint, "
    "NULL::bigint WHERE NOT EXISTS (SELECT 1 FROM users WHERE tg_id = $1::bigint) RETURNING id"};
const Statement kInsertUser{
    "psql_insert_user",
    "INSERT INTO users (tg_id, name, group_id, level, exp, work_id, greeting, donat, balance, btc, invested, "
    "money_income, btc_income, exp_income, work_time, income_time, waifu_search_time, "
    "auto_id, business_id, maid_id, miner_id, pair_id, fraction_id) "
    "VALUES ($1::bigint, $2::text, 1, 1, 0, 1, 'Привет', 0, 0, 0, 0, 0, 0, 0, "
    "'0001-01-01 00:00:00+00', '0001-01-01 00:00:00+00', '0001-01-01 00:00:00+00', "
    "NULL, NULL, NULL, NULL, NULL, NULL) RETURNING id"};

const Statement kGetAllWaifus{"psql_get_all_waifus", "SELECT " BOT_WAIFU_COLUMNS ", " BOT_USER_COLUMNS(
                                                         "o") " FROM waifus w LEFT JOIN users o ON o.id = w.owner_id "
                                                              "ORDER BY w.id"};
const Statement kGetWaifuById{"psql_get_waifu_by_id", "SELECT " BOT_WAIFU_COLUMNS ", " BOT_USER_COLUMNS(
                                                          "o") " FROM waifus w LEFT JOIN users o ON o.id = w.owner_id "
                                                               "WHERE w.id = $1::bigint LIMIT 1"};
const Statement kGetUserWaifus{
    "psql_get_user_waifus", "SELECT " BOT_WAIFU_COLUMNS " FROM waifus w WHERE w.owner_id = $1::bigint ORDER BY w.id"};
const Statement kGetWaifusOfTelegramId{
    "psql_get_waifus_of_tg",
    "SELECT " BOT_WAIFU_COLUMNS
    " FROM waifus w WHERE w.owner_id = (SELECT id FROM users WHERE tg_id = $1::bigint LIMIT 1) "
    "ORDER BY w.id"};
const Statement kCountFreeWaifus{"psql_count_free_waifus", "SELECT count(*) FROM waifus WHERE owner_id IS NULL"};
const Statement kFreeWaifusWithRarity{"psql_free_waifus_with_rarity",
                                      "SELECT " BOT_WAIFU_COLUMNS
                                      " FROM waifus w WHERE w.owner_id IS NULL AND w.rarity = $1::bigint"};
const Statement kClaimWaifu{"psql_claim_waifu",
                            "UPDATE waifus SET owner_id = $2::bigint WHERE id = $1::bigint AND owner_id IS NULL"};

const Statement kGetAllWorks{
    "psql_get_all_works",
    "SELECT id, name, required_level, money_income::text, min_exp, max_exp FROM works ORDER BY id"};
const Statement kGetWorkById{"psql_get_work_by_id",
                             "SELECT id, name, required_level, money_income::text, min_exp, max_exp FROM works "
                             "WHERE id = $1::bigint ORDER BY id LIMIT 1"};

// The outcome of a transaction by its id: committed, aborted, in progress.
const Statement kTransactionStatus{"psql_transaction_status", "SELECT txid_status($1::bigint), pg_is_in_recovery()"};

const Statement kGetDueUserIds{
    "psql_get_due_user_ids",
    "SELECT id, xmin::text FROM users WHERE (business_id IS NOT NULL OR maid_id IS NOT NULL OR "
    "miner_id IS NOT NULL) AND income_time <= $1::timestamptz"};

namespace {

// Every parameter carries a cast, so PostgreSQL never has to deduce its type
// from the column (deductions from two uses can disagree, as with a serial id
// beside a bigint). Each cast type converts by assignment to every column
// type an operator would choose for that kind of value: bigint to any integer
// type, numeric to numeric(p,s), double precision, text or an integer type,
// timestamptz to timestamp (in the session's UTC), text to varchar(n).
enum class Kind { kInt, kText, kBool, kAmount, kTime };

struct Column {
  const char* name;
  Kind kind;
};

const char* CastOf(Kind kind) {
  switch (kind) {
    case Kind::kInt:
      return "::bigint";
    case Kind::kText:
      return "::text";
    case Kind::kBool:
      return "::boolean";
    case Kind::kAmount:
      return "::numeric";
    case Kind::kTime:
      return "::timestamptz";
  }
  return "";
}

// The written columns of users after id, in field order (23).
const std::vector<Column> kUserWriteColumns = {{"tg_id", Kind::kInt},
                                               {"balance", Kind::kAmount},
                                               {"name", Kind::kText},
                                               {"group_id", Kind::kInt},
                                               {"level", Kind::kInt},
                                               {"exp", Kind::kInt},
                                               {"work_id", Kind::kInt},
                                               {"work_time", Kind::kTime},
                                               {"auto_id", Kind::kInt},
                                               {"business_id", Kind::kInt},
                                               {"maid_id", Kind::kInt},
                                               {"miner_id", Kind::kInt},
                                               {"income_time", Kind::kTime},
                                               {"btc", Kind::kAmount},
                                               {"invested", Kind::kAmount},
                                               {"pair_id", Kind::kInt},
                                               {"greeting", Kind::kText},
                                               {"donat", Kind::kInt},
                                               {"fraction_id", Kind::kInt},
                                               {"money_income", Kind::kAmount},
                                               {"exp_income", Kind::kInt},
                                               {"btc_income", Kind::kAmount},
                                               {"waifu_search_time", Kind::kTime}};

struct TableColumns {
  const char* table;
  std::vector<Column> columns;  // id first
};

const std::vector<Column> kShopColumns = {
    {"id", Kind::kInt}, {"name", Kind::kText}, {"price", Kind::kAmount}, {"income", Kind::kAmount}};

// The association tables in SaveUser's field order.
const std::vector<TableColumns> kAssociationTables = {
    {"groups",
     {{"id", Kind::kInt},
      {"name", Kind::kText},
      {"is_admin", Kind::kBool},
      {"is_vip", Kind::kBool},
      {"is_tester", Kind::kBool},
      {"multiplier", Kind::kAmount},
      {"sale", Kind::kAmount},
      {"max_waifus", Kind::kInt}}},
    {"works",
     {{"id", Kind::kInt},
      {"name", Kind::kText},
      {"required_level", Kind::kInt},
      {"money_income", Kind::kAmount},
      {"min_exp", Kind::kInt},
      {"max_exp", Kind::kInt}}},
    {"shop_auto", {{"id", Kind::kInt}, {"name", Kind::kText}, {"price", Kind::kAmount}}},
    {"shop_business", kShopColumns},
    {"shop_maid", kShopColumns},
    {"shop_miner", kShopColumns},
    {"users", {}},  // the pair: every users column (filled below)
    {"fractions",
     {{"id", Kind::kInt},
      {"name", Kind::kText},
      {"owner_id", Kind::kInt},
      {"money", Kind::kAmount},
      {"exp", Kind::kInt},
      {"level", Kind::kInt}}},
};

std::vector<Column> AllUserColumns() {
  std::vector<Column> columns{{"id", Kind::kInt}};
  columns.insert(columns.end(), kUserWriteColumns.begin(), kUserWriteColumns.end());
  return columns;
}

std::string JoinNames(const std::vector<Column>& columns) {
  std::string text;
  for (const auto& c : columns) {
    if (!text.empty()) text += ", ";
    text += c.name;
  }
  return text;
}

std::string Param(int n, Kind kind) { return "$" + std::to_string(n) + CastOf(kind); }

// The update of the users row, its parameters from $first on: the id, then
// the written columns. Returns the row's id and the transaction's id.
std::string BuildUserRowUpdateSql(int first) {
  int next = first;
  const int idParam = next++;
  std::string sql = "UPDATE users SET ";
  for (size_t i = 0; i < kUserWriteColumns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += std::string(kUserWriteColumns[i].name) + " = " + Param(next++, kUserWriteColumns[i].kind);
  }
  return sql + " WHERE id = " + Param(idParam, Kind::kInt) + " RETURNING id, txid_current()";
}

// SaveUser's writes as one statement: each association row is inserted with
// its own id unless a row with that id exists (an absent association passes a
// NULL id and inserts nothing), then the users row is updated; the statement
// returns the id of the updated row, so no row means the row has vanished,
// and the transaction's id, by which a commit of unknown outcome is looked up.
std::string BuildSaveUserSql() {
  std::string sql = "WITH ";
  int next = 1;
  for (size_t t = 0; t < kAssociationTables.size(); ++t) {
    const auto& table = kAssociationTables[t];
    const auto columns = table.columns.empty() ? AllUserColumns() : table.columns;
    const int idParam = next;
    std::string values;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) values += ", ";
      values += Param(next++, columns[i].kind);
    }
    if (t > 0) sql += ", ";
    sql += "keep_" + std::to_string(t) + " AS (INSERT INTO " + table.table + " (" + JoinNames(columns) + ") SELECT " +
           values + " WHERE " + Param(idParam, Kind::kInt) + " IS NOT NULL ON CONFLICT (id) DO NOTHING)";
  }
  return sql + " " + BuildUserRowUpdateSql(next);
}

// The re-insert of a vanished row with its id, replacing every column should
// a row with that id exist by then.
std::string BuildReinsertUserSql() {
  const auto columns = AllUserColumns();
  std::string values, updates;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) values += ", ";
    values += Param(static_cast<int>(i + 1), columns[i].kind);
  }
  for (size_t i = 0; i < kUserWriteColumns.size(); ++i) {
    if (i > 0) updates += ", ";
    updates += std::string(kUserWriteColumns[i].name) + " = EXCLUDED." + kUserWriteColumns[i].name;
  }
  return "INSERT INTO users (" + JoinNames(columns) + ") VALUES (" + values + ") ON CONFLICT (id) DO UPDATE SET " +
         updates + " RETURNING txid_current()";
}

}  // namespace

const Statement kSaveUser{"psql_save_user", BuildSaveUserSql()};
const Statement kSaveUserRow{"psql_save_user_row", BuildUserRowUpdateSql(1)};
const Statement kReinsertUser{"psql_reinsert_user", BuildReinsertUserSql()};

}  // namespace database::psql::detail
