// The game's store operations over the pool PostgresDatabase. Every statement
// is a named constant below, prepared once per pooled connection and run with
// parameters; every library exception is caught here and becomes an error
// value carrying the client's message.
#include "database/psql/store.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <pqxx/pqxx>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/database.h"
#include "database/postgres.h"
#include "database/psql/values.h"
#include "utils/stdlog.h"

namespace database::psql {

namespace {

// ---------------------------------------------------------------------------
// Statements.

struct Statement {
  const char* name;
  const std::string sql;
};

// The users columns as the reads select them, in field order (24 columns).
// Amounts and time stamps come back as text whatever the column's type.
#define BOT_USER_COLUMNS(a)                                                                                         \
  a ".id, " a ".tg_id, " a ".balance::text, " a ".name, " a ".group_id, " a ".level, " a ".exp, " a ".work_id, " a \
  ".work_time::text, " a ".auto_id, " a ".business_id, " a ".maid_id, " a ".miner_id, " a ".income_time::text, " a \
  ".btc::text, " a ".invested::text, " a ".pair_id, " a ".greeting, " a ".donat, " a ".fraction_id, " a            \
  ".money_income::text, " a ".exp_income, " a ".btc_income::text, " a ".waifu_search_time::text"
constexpr int kUserColumnCount = 24;

// The player read: the users row and its seven associations.
#define BOT_PLAYER_READ                                                                                  \
  "SELECT " BOT_USER_COLUMNS("u") ", "                                                                   \
  "g.id, g.name, g.is_admin, g.is_vip, g.is_tester, g.multiplier::text, g.sale::text, g.max_waifus, "    \
  "w.id, w.name, w.required_level, w.money_income::text, w.min_exp, w.max_exp, "                         \
  "a.id, a.name, a.price::text, "                                                                        \
  "b.id, b.name, b.price::text, b.income::text, "                                                        \
  "m.id, m.name, m.price::text, m.income::text, "                                                        \
  "n.id, n.name, n.price::text, n.income::text, "                                                        \
  "f.id, f.name, f.owner_id, f.money::text, f.exp, f.level "                                             \
  "FROM users u "                                                                                        \
  "LEFT JOIN groups g ON g.id = u.group_id "                                                             \
  "LEFT JOIN works w ON w.id = u.work_id "                                                               \
  "LEFT JOIN shop_auto a ON a.id = u.auto_id "                                                           \
  "LEFT JOIN shop_business b ON b.id = u.business_id "                                                   \
  "LEFT JOIN shop_maid m ON m.id = u.maid_id "                                                           \
  "LEFT JOIN shop_miner n ON n.id = u.miner_id "                                                         \
  "LEFT JOIN fractions f ON f.id = u.fraction_id "

#define BOT_WAIFU_COLUMNS \
  "w.id, w.name, w.rarity, w.exp_bonus::text, w.money_bonus::text, w.market_price::text, w.fandom, w.image, w.owner_id"

const Statement kGetUser{"psql_get_user", BOT_PLAYER_READ "WHERE u.tg_id = $1 LIMIT 1"};
const Statement kGetAllUsers{"psql_get_all_users", BOT_PLAYER_READ};
const Statement kLockUserByTelegramId{"psql_lock_user_by_tg", BOT_PLAYER_READ "WHERE u.tg_id = $1 LIMIT 1 FOR UPDATE OF u"};
const Statement kLockUserById{"psql_lock_user_by_id", BOT_PLAYER_READ "WHERE u.id = $1 FOR UPDATE OF u"};
const Statement kGetPairs{"psql_get_pairs", "SELECT " BOT_USER_COLUMNS("u") " FROM users u WHERE u.id = ANY($1::bigint[])"};

const Statement kLockTelegramId{"psql_lock_tg_id", "SELECT pg_advisory_xact_lock($1::int4, $2::int4)"};
const Statement kUserExists{"psql_user_exists", "SELECT 1 FROM users WHERE tg_id = $1 LIMIT 1"};
const Statement kInsertUser{
    "psql_insert_user",
    "INSERT INTO users (tg_id, name, group_id, level, exp, work_id, greeting, donat, balance, btc, invested, "
    "money_income, btc_income, exp_income, work_time, income_time, waifu_search_time, "
    "auto_id, business_id, maid_id, miner_id, pair_id, fraction_id) "
    "VALUES ($1, $2, 1, 1, 0, 1, 'Привет', 0, 0, 0, 0, 0, 0, 0, "
    "'0001-01-01 00:00:00+00', '0001-01-01 00:00:00+00', '0001-01-01 00:00:00+00', "
    "NULL, NULL, NULL, NULL, NULL, NULL) RETURNING id"};

const Statement kGetAllWaifus{"psql_get_all_waifus", "SELECT " BOT_WAIFU_COLUMNS ", " BOT_USER_COLUMNS(
                                                         "o") " FROM waifus w LEFT JOIN users o ON o.id = w.owner_id "
                                                              "ORDER BY w.id"};
const Statement kGetWaifuById{"psql_get_waifu_by_id", "SELECT " BOT_WAIFU_COLUMNS ", " BOT_USER_COLUMNS(
                                                          "o") " FROM waifus w LEFT JOIN users o ON o.id = w.owner_id "
                                                               "WHERE w.id = $1 LIMIT 1"};
const Statement kGetUserWaifus{"psql_get_user_waifus",
                               "SELECT " BOT_WAIFU_COLUMNS " FROM waifus w WHERE w.owner_id = $1 ORDER BY w.id"};
const Statement kCountFreeWaifus{"psql_count_free_waifus", "SELECT count(*) FROM waifus WHERE owner_id IS NULL"};
const Statement kFreeWaifusWithRarity{
    "psql_free_waifus_with_rarity", "SELECT " BOT_WAIFU_COLUMNS " FROM waifus w WHERE w.owner_id IS NULL AND w.rarity = $1"};
const Statement kClaimWaifu{"psql_claim_waifu", "UPDATE waifus SET owner_id = $2 WHERE id = $1 AND owner_id IS NULL"};

const Statement kGetAllWorks{"psql_get_all_works",
                             "SELECT id, name, required_level, money_income::text, min_exp, max_exp FROM works ORDER BY id"};
const Statement kGetWorkById{"psql_get_work_by_id",
                             "SELECT id, name, required_level, money_income::text, min_exp, max_exp FROM works "
                             "WHERE id = $1 ORDER BY id LIMIT 1"};

const Statement kGetDueUserIds{"psql_get_due_user_ids",
                               "SELECT id FROM users WHERE (business_id IS NOT NULL OR maid_id IS NOT NULL OR "
                               "miner_id IS NOT NULL) AND income_time <= $1"};

// The written columns of users after id, in field order (23).
const std::vector<std::string> kUserWriteColumns = {
    "tg_id",    "balance",      "name",       "group_id",    "level",      "exp",         "work_id",
    "work_time", "auto_id",     "business_id", "maid_id",    "miner_id",   "income_time", "btc",
    "invested", "pair_id",      "greeting",   "donat",       "fraction_id", "money_income", "exp_income",
    "btc_income", "waifu_search_time"};

struct TableColumns {
  const char* table;
  std::vector<std::string> columns;  // id first
};

// The association tables in SaveUser's field order.
const std::vector<TableColumns> kAssociationTables = {
    {"groups", {"id", "name", "is_admin", "is_vip", "is_tester", "multiplier", "sale", "max_waifus"}},
    {"works", {"id", "name", "required_level", "money_income", "min_exp", "max_exp"}},
    {"shop_auto", {"id", "name", "price"}},
    {"shop_business", {"id", "name", "price", "income"}},
    {"shop_maid", {"id", "name", "price", "income"}},
    {"shop_miner", {"id", "name", "price", "income"}},
    {"users", {}},  // the pair: every users column (filled below)
    {"fractions", {"id", "name", "owner_id", "money", "exp", "level"}},
};

std::vector<std::string> AllUserColumns() {
  std::vector<std::string> columns{"id"};
  columns.insert(columns.end(), kUserWriteColumns.begin(), kUserWriteColumns.end());
  return columns;
}

std::string JoinColumns(const std::vector<std::string>& columns) {
  std::string text;
  for (const auto& c : columns) {
    if (!text.empty()) text += ", ";
    text += c;
  }
  return text;
}

// SaveUser's writes as one statement: each association row is inserted with
// its own id unless a row with that id exists (an absent association passes a
// NULL id and inserts nothing), then the users row is updated; the statement
// returns the id of the updated row, so no row means the row has vanished.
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
      values += "$" + std::to_string(next++);
    }
    if (t > 0) sql += ", ";
    sql += "keep_" + std::to_string(t) + " AS (INSERT INTO " + table.table + " (" + JoinColumns(columns) +
           ") SELECT " + values + " WHERE $" + std::to_string(idParam) +
           "::bigint IS NOT NULL ON CONFLICT (id) DO NOTHING)";
  }
  sql += " UPDATE users SET ";
  const int idParam = next++;
  for (size_t i = 0; i < kUserWriteColumns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += kUserWriteColumns[i] + " = $" + std::to_string(next++);
  }
  sql += " WHERE id = $" + std::to_string(idParam) + " RETURNING id";
  return sql;
}

// The re-insert of a vanished row with its id, replacing every column should
// a row with that id exist by then.
std::string BuildReinsertUserSql() {
  const auto columns = AllUserColumns();
  std::string values, updates;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) values += ", ";
    values += "$" + std::to_string(i + 1);
  }
  for (size_t i = 0; i < kUserWriteColumns.size(); ++i) {
    if (i > 0) updates += ", ";
    updates += kUserWriteColumns[i] + " = EXCLUDED." + kUserWriteColumns[i];
  }
  return "INSERT INTO users (" + JoinColumns(columns) + ") VALUES (" + values + ") ON CONFLICT (id) DO UPDATE SET " +
         updates;
}

const Statement kSaveUser{"psql_save_user", BuildSaveUserSql()};
const Statement kReinsertUser{"psql_reinsert_user", BuildReinsertUserSql()};

// A statement over this long is reported on standard output.
constexpr std::chrono::milliseconds kSlowStatement{200};
// A locked change is re-run this often on a serialization failure, a deadlock
// or a connection lost before its commit.
constexpr int kChangeAttempts = 5;
// A plain operation is re-run once on a connection lost before its end (the
// pooled connection had gone away while idle).
constexpr int kOperationAttempts = 2;
// Advisory-lock class of the per-Telegram-id creation lock.
constexpr int32_t kCreateLockClass = 0x75736572;  // "user"

// ---------------------------------------------------------------------------
// Parameters and diagnostics.

using Params = std::vector<std::optional<std::string>>;

std::string DescribeParams(const Params& params) {
  constexpr size_t kMaxValue = 120;
  std::string text;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) text += ", ";
    text += "$" + std::to_string(i + 1) + "=";
    if (!params[i]) {
      text += "NULL";
      continue;
    }
    const std::string& v = *params[i];
    text += "'" + (v.size() > kMaxValue ? v.substr(0, kMaxValue) + "..." : v) + "'";
  }
  return text;
}

std::string TrimMessage(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

// One diagnostic line on standard output, in one write.
void Diagnose(const Statement& stmt, const Params& params, std::chrono::steady_clock::duration took, size_t rows,
              const std::string& error) {
  char timing[64];
  std::snprintf(timing, sizeof timing, "%.3f ms",
                std::chrono::duration<double, std::milli>(took).count());
  std::string line = "[psql] " + std::string(stmt.name) + " (" + DescribeParams(params) + ") " + timing + ", " +
                     std::to_string(rows) + " rows";
  if (!error.empty()) line += ": " + error;
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string Scrubbed(const std::string& message) {
  auto pool = PostgresDatabase;
  return pool ? pool->Scrub(message) : TrimMessage(message);
}

// Runs one prepared statement in tx, reporting failures and slow runs.
pqxx::result Run(PostgresPool::Lease& lease, pqxx::transaction_base& tx, const Statement& stmt, const Params& params) {
  lease.Prepare(stmt.name, stmt.sql.c_str());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  const auto start = std::chrono::steady_clock::now();
  try {
    pqxx::result r = tx.exec_prepared(stmt.name, pqxx::prepare::make_dynamic_params(values));
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > kSlowStatement) Diagnose(stmt, params, took, r.empty() ? r.affected_rows() : r.size(), "");
    return r;
  } catch (const std::exception& e) {
    Diagnose(stmt, params, std::chrono::steady_clock::now() - start, 0, Scrubbed(e.what()));
    throw;
  }
}

void DiagnoseNotFound(const Statement& stmt, const Params& params) {
  Diagnose(stmt, params, std::chrono::steady_clock::duration::zero(), 0, NotFound().Message());
}

// ---------------------------------------------------------------------------
// Reading rows. A column that cannot be read throws RowError, which the
// operation turns into its error value.

struct RowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Fields {
 public:
  Fields(const pqxx::row& row, int start) : row_(row), i_(start) {}

  bool NextIsNull() const { return row_[i_].is_null(); }
  void Skip(int n) { i_ += n; }

  int64_t Int() {
    const auto& f = row_[i_++];
    return f.is_null() ? 0 : f.as<int64_t>();
  }
  std::optional<int64_t> OptInt() {
    const auto& f = row_[i_++];
    if (f.is_null()) return std::nullopt;
    return f.as<int64_t>();
  }
  std::string Text() {
    const auto& f = row_[i_++];
    return f.is_null() ? std::string() : std::string(f.c_str(), f.size());
  }
  bool Bool() {
    const auto& f = row_[i_++];
    return !f.is_null() && f.as<bool>();
  }
  Amount Amt() {
    const auto& f = row_[i_++];
    if (f.is_null()) return Amount();
    auto [value, err] = Amount::FromString(std::string_view(f.c_str(), f.size()));
    if (err) throw RowError("column " + std::string(f.name()) + ": " + err->Message());
    return value;
  }
  TimePoint Time() {
    const auto& f = row_[i_++];
    if (f.is_null()) return utils::kZeroTime;
    auto t = ParseTimestamp(std::string_view(f.c_str(), f.size()));
    if (!t) throw RowError("column " + std::string(f.name()) + ": not a time stamp: " + f.c_str());
    return *t;
  }

 private:
  const pqxx::row& row_;
  int i_;
};

User ReadUserColumns(Fields& f) {
  User u;
  u.ID = f.Int();
  u.TelegramID = f.Int();
  u.Balance = f.Amt();
  u.Name = f.Text();
  u.GroupID = f.Int();
  u.Level = f.Int();
  u.Exp = f.Int();
  u.WorkID = f.Int();
  u.WorkTime = f.Time();
  u.AutoID = f.OptInt();
  u.BusinessID = f.OptInt();
  u.MaidID = f.OptInt();
  u.MinerID = f.OptInt();
  u.IncomeTime = f.Time();
  u.BTC = f.Amt();
  u.Invested = f.Amt();
  u.PairID = f.OptInt();
  u.Greeting = f.Text();
  u.Donat = f.Int();
  u.FractionID = f.OptInt();
  u.MoneyIncome = f.Amt();
  u.ExpIncome = f.Int();
  u.BtcIncome = f.Amt();
  u.WaifuSearchTime = f.Time();
  return u;
}

template <class Shop>
std::optional<Shop> ReadShop(Fields& f, bool withIncome) {
  const int width = withIncome ? 4 : 3;
  if (f.NextIsNull()) {
    f.Skip(width);
    return std::nullopt;
  }
  Shop s;
  s.ID = f.Int();
  s.Name = f.Text();
  s.Price = f.Amt();
  if constexpr (!std::is_same_v<Shop, ShopAuto>) s.Income = f.Amt();
  return s;
}

User ReadPlayer(const pqxx::row& row) {
  Fields f(row, 0);
  User u = ReadUserColumns(f);
  if (f.NextIsNull()) {
    f.Skip(8);
  } else {
    Group g;
    g.ID = f.Int();
    g.Name = f.Text();
    g.IsAdmin = f.Bool();
    g.IsVip = f.Bool();
    g.IsTester = f.Bool();
    g.Multiplier = f.Amt();
    g.Sale = f.Amt();
    g.MaxWaifus = f.Int();
    u.Group = std::move(g);
  }
  if (f.NextIsNull()) {
    f.Skip(6);
  } else {
    Work w;
    w.ID = f.Int();
    w.Name = f.Text();
    w.RequiredLevel = f.Int();
    w.MoneyIncome = f.Amt();
    w.MinExp = f.Int();
    w.MaxExp = f.Int();
    u.Work = std::move(w);
  }
  u.Auto = ReadShop<ShopAuto>(f, false);
  u.Business = ReadShop<ShopBusiness>(f, true);
  u.Maid = ReadShop<ShopMaid>(f, true);
  u.Miner = ReadShop<ShopMiner>(f, true);
  if (!f.NextIsNull()) {
    Fraction fr;
    fr.ID = f.Int();
    fr.Name = f.Text();
    fr.OwnerID = f.Int();
    fr.Money = f.Amt();
    fr.Exp = f.Int();
    fr.Level = f.Int();
    u.Fraction = std::move(fr);
  }
  return u;
}

Waifu ReadWaifu(const pqxx::row& row, bool withOwner) {
  Fields f(row, 0);
  Waifu w;
  w.ID = f.Int();
  w.Name = f.Text();
  w.Rarity = f.Int();
  w.ExpBonus = f.Amt();
  w.MoneyBonus = f.Amt();
  w.MarketPrice = f.Amt();
  w.Fandom = f.Text();
  w.Image = f.Text();
  w.OwnerID = f.Int();
  if (withOwner && !f.NextIsNull()) w.Owner = std::make_shared<User>(ReadUserColumns(f));
  return w;
}

Work ReadWork(const pqxx::row& row) {
  Fields f(row, 0);
  Work w;
  w.ID = f.Int();
  w.Name = f.Text();
  w.RequiredLevel = f.Int();
  w.MoneyIncome = f.Amt();
  w.MinExp = f.Int();
  w.MaxExp = f.Int();
  return w;
}

std::string Int(int64_t v) { return std::to_string(v); }
std::optional<std::string> OptInt(const std::optional<int64_t>& v) {
  return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}
std::string Bool(bool v) { return v ? "true" : "false"; }

// The player reads with their pair rows attached (the second statement, run
// only when some row has a pair).
std::vector<User> ReadPlayers(PostgresPool::Lease& lease, pqxx::transaction_base& tx, const pqxx::result& r) {
  std::vector<User> users;
  users.reserve(r.size());
  std::string pairIds;
  for (const auto& row : r) {
    users.push_back(ReadPlayer(row));
    if (users.back().PairID) pairIds += (pairIds.empty() ? "" : ",") + std::to_string(*users.back().PairID);
  }
  if (pairIds.empty()) return users;
  const pqxx::result pairs = Run(lease, tx, kGetPairs, {"{" + pairIds + "}"});
  std::unordered_map<int64_t, User> byId;
  for (const auto& row : pairs) {
    Fields f(row, 0);
    User p = ReadUserColumns(f);
    byId.emplace(p.ID, std::move(p));
  }
  for (auto& u : users) {
    if (!u.PairID) continue;
    if (auto it = byId.find(*u.PairID); it != byId.end()) u.Pair = std::make_shared<User>(it->second);
  }
  return users;
}

// ---------------------------------------------------------------------------
// Connections and error values.

utils::Error ErrorOf(const std::exception& e) { return utils::Error(Scrubbed(e.what())); }

// Runs op(lease) on a pooled connection; library exceptions become error
// values. A connection that broke is dropped and op is tried again once on a
// fresh one (nothing was committed when broken_connection is thrown).
template <class Op>
utils::Status WithConnection(Op&& op) {
  auto pool = PostgresDatabase;
  if (!pool) return utils::Error("PostgreSQL is not connected");
  utils::Status last;
  for (int attempt = 0; attempt < kOperationAttempts; ++attempt) {
    auto [lease, err] = pool->Acquire();
    if (err) return err;
    try {
      return op(lease);
    } catch (const pqxx::broken_connection& e) {
      lease.MarkBroken();
      last = ErrorOf(e);
    } catch (const pqxx::in_doubt_error& e) {
      lease.MarkBroken();
      return ErrorOf(e);
    } catch (const std::exception& e) {
      return ErrorOf(e);
    }
  }
  return last;
}

// ---------------------------------------------------------------------------
// Writes.

Params UserParams(const User& u, bool withId) {
  Params p;
  p.reserve(24);
  if (withId) p.emplace_back(Int(u.ID));
  p.emplace_back(Int(u.TelegramID));
  p.emplace_back(u.Balance.String());
  p.emplace_back(u.Name);
  p.emplace_back(Int(u.GroupID));
  p.emplace_back(Int(u.Level));
  p.emplace_back(Int(u.Exp));
  p.emplace_back(Int(u.WorkID));
  p.emplace_back(FormatTimestamp(u.WorkTime));
  p.emplace_back(OptInt(u.AutoID));
  p.emplace_back(OptInt(u.BusinessID));
  p.emplace_back(OptInt(u.MaidID));
  p.emplace_back(OptInt(u.MinerID));
  p.emplace_back(FormatTimestamp(u.IncomeTime));
  p.emplace_back(u.BTC.String());
  p.emplace_back(u.Invested.String());
  p.emplace_back(OptInt(u.PairID));
  p.emplace_back(u.Greeting);
  p.emplace_back(Int(u.Donat));
  p.emplace_back(OptInt(u.FractionID));
  p.emplace_back(u.MoneyIncome.String());
  p.emplace_back(Int(u.ExpIncome));
  p.emplace_back(u.BtcIncome.String());
  p.emplace_back(FormatTimestamp(u.WaifuSearchTime));
  return p;
}

void AddNulls(Params& p, size_t n) { p.insert(p.end(), n, std::nullopt); }

template <class Shop>
void AddShop(Params& p, const std::optional<Shop>& s) {
  constexpr size_t width = std::is_same_v<Shop, ShopAuto> ? 3 : 4;
  if (!s) return AddNulls(p, width);
  p.emplace_back(Int(s->ID));
  p.emplace_back(s->Name);
  p.emplace_back(s->Price.String());
  if constexpr (width == 4) p.emplace_back(s->Income.String());
}

// Sets the key fields from the present associations (SaveUser's rule).
void TakeKeysFromAssociations(User& u) {
  if (u.Group) u.GroupID = u.Group->ID;
  if (u.Work) u.WorkID = u.Work->ID;
  if (u.Auto) u.AutoID = u.Auto->ID;
  if (u.Business) u.BusinessID = u.Business->ID;
  if (u.Maid) u.MaidID = u.Maid->ID;
  if (u.Miner) u.MinerID = u.Miner->ID;
  if (u.Pair) u.PairID = u.Pair->ID;
  if (u.Fraction) u.FractionID = u.Fraction->ID;
}

Params SaveUserParams(const User& u) {
  Params p;
  p.reserve(83);
  if (u.Group) {
    p.emplace_back(Int(u.Group->ID));
    p.emplace_back(u.Group->Name);
    p.emplace_back(Bool(u.Group->IsAdmin));
    p.emplace_back(Bool(u.Group->IsVip));
    p.emplace_back(Bool(u.Group->IsTester));
    p.emplace_back(u.Group->Multiplier.String());
    p.emplace_back(u.Group->Sale.String());
    p.emplace_back(Int(u.Group->MaxWaifus));
  } else {
    AddNulls(p, 8);
  }
  if (u.Work) {
    p.emplace_back(Int(u.Work->ID));
    p.emplace_back(u.Work->Name);
    p.emplace_back(Int(u.Work->RequiredLevel));
    p.emplace_back(u.Work->MoneyIncome.String());
    p.emplace_back(Int(u.Work->MinExp));
    p.emplace_back(Int(u.Work->MaxExp));
  } else {
    AddNulls(p, 6);
  }
  AddShop(p, u.Auto);
  AddShop(p, u.Business);
  AddShop(p, u.Maid);
  AddShop(p, u.Miner);
  if (u.Pair) {
    Params pair = UserParams(*u.Pair, true);
    p.insert(p.end(), pair.begin(), pair.end());
  } else {
    AddNulls(p, kUserColumnCount);
  }
  if (u.Fraction) {
    p.emplace_back(Int(u.Fraction->ID));
    p.emplace_back(u.Fraction->Name);
    p.emplace_back(Int(u.Fraction->OwnerID));
    p.emplace_back(u.Fraction->Money.String());
    p.emplace_back(Int(u.Fraction->Exp));
    p.emplace_back(Int(u.Fraction->Level));
  } else {
    AddNulls(p, 6);
  }
  Params own = UserParams(u, true);
  p.insert(p.end(), own.begin(), own.end());
  return p;
}

// The association inserts and the update in tx; true when the row was updated.
bool SaveInTx(PostgresPool::Lease& lease, pqxx::transaction_base& tx, User& user) {
  TakeKeysFromAssociations(user);
  return !Run(lease, tx, kSaveUser, SaveUserParams(user)).empty();
}

void ReinsertInTx(PostgresPool::Lease& lease, pqxx::transaction_base& tx, const User& user) {
  Run(lease, tx, kReinsertUser, UserParams(user, true));
}

Params TelegramLockParams(int64_t tgId) {
  const auto folded = static_cast<uint64_t>(tgId) ^ (static_cast<uint64_t>(tgId) >> 32);
  return {Int(kCreateLockClass), Int(static_cast<int32_t>(static_cast<uint32_t>(folded)))};
}

// Inserts the new player of tgId in tx unless one exists; the advisory lock
// keeps two creators of one Telegram id apart even without a unique index.
void CreateInTx(PostgresPool::Lease& lease, pqxx::transaction_base& tx, int64_t tgId, const std::string& name) {
  Run(lease, tx, kLockTelegramId, TelegramLockParams(tgId));
  if (!Run(lease, tx, kUserExists, {Int(tgId)}).empty()) return;
  Run(lease, tx, kInsertUser, {Int(tgId), name});
}

// ---------------------------------------------------------------------------
// Reads shared by the plain operations and the locked change; they throw.

std::vector<Waifu> ReadUserWaifus(PostgresPool::Lease& lease, pqxx::transaction_base& tx, int64_t userId) {
  std::vector<Waifu> out;
  for (const auto& row : Run(lease, tx, kGetUserWaifus, {Int(userId)})) out.push_back(ReadWaifu(row, false));
  return out;
}

int64_t ReadFreeWaifusCount(PostgresPool::Lease& lease, pqxx::transaction_base& tx) {
  return Run(lease, tx, kCountFreeWaifus, {})[0][0].as<int64_t>();
}

std::vector<Waifu> ReadFreeWaifusWithRarity(PostgresPool::Lease& lease, pqxx::transaction_base& tx, int64_t rarity) {
  std::vector<Waifu> out;
  for (const auto& row : Run(lease, tx, kFreeWaifusWithRarity, {Int(rarity)})) out.push_back(ReadWaifu(row, false));
  return out;
}

// The job of id, or nothing (with its diagnostic line).
std::optional<Work> ReadWorkById(PostgresPool::Lease& lease, pqxx::transaction_base& tx, int64_t id) {
  const Params params{Int(id)};
  const pqxx::result r = Run(lease, tx, kGetWorkById, params);
  if (r.empty()) {
    DiagnoseNotFound(kGetWorkById, params);
    return std::nullopt;
  }
  return ReadWork(r[0]);
}

// ---------------------------------------------------------------------------
// The reads of a locked change, on its transaction.

class TxReads final : public UserTx {
 public:
  TxReads(PostgresPool::Lease& lease, pqxx::transaction_base& tx) : lease_(lease), tx_(tx) {}

  utils::Result<std::vector<Waifu>> GetUserWaifus(int64_t userId) override {
    return Guard<std::vector<Waifu>>([&] { return ReadUserWaifus(lease_, tx_, userId); });
  }
  utils::Result<int64_t> GetFreeWaifusCount() override {
    return Guard<int64_t>([&] { return ReadFreeWaifusCount(lease_, tx_); });
  }
  utils::Result<std::vector<Waifu>> GetFreeWaifusWithRarity(int64_t rarity) override {
    return Guard<std::vector<Waifu>>([&] { return ReadFreeWaifusWithRarity(lease_, tx_, rarity); });
  }
  utils::Result<Work> GetWorkById(int64_t id) override {
    auto result = Guard<std::optional<Work>>([&] { return ReadWorkById(lease_, tx_, id); });
    if (result.err) return {{}, result.err};
    if (!result.value) return {{}, NotFound()};
    return {std::move(*result.value), utils::Ok()};
  }
  utils::Result<bool> ClaimWaifu(int64_t waifuId, int64_t ownerId) override {
    return Guard<bool>([&] { return Run(lease_, tx_, kClaimWaifu, {Int(waifuId), Int(ownerId)}).affected_rows() == 1; });
  }

  // The first failure of a read, if any: the transaction is unusable after it.
  const utils::Status& Failure() const { return failure_; }
  bool RetryWanted() const { return retry_; }
  bool Broken() const { return broken_; }

 private:
  template <class T, class F>
  utils::Result<T> Guard(F&& f) {
    if (failure_) return {{}, failure_};
    try {
      return {f(), utils::Ok()};
    } catch (const pqxx::statement_completion_unknown& e) {
      failure_ = ErrorOf(e);
    } catch (const pqxx::transaction_rollback& e) {
      failure_ = ErrorOf(e);
      retry_ = true;
    } catch (const pqxx::broken_connection& e) {
      failure_ = ErrorOf(e);
      retry_ = true;
      broken_ = true;
    } catch (const std::exception& e) {
      failure_ = ErrorOf(e);
    }
    return {{}, failure_};
  }

  PostgresPool::Lease& lease_;
  pqxx::transaction_base& tx_;
  utils::Status failure_;
  bool retry_ = false;
  bool broken_ = false;
};

// ---------------------------------------------------------------------------
// The locked change.

struct LockedKey {
  bool byTelegramId;
  int64_t value;
  const std::string* name;  // for creation, by Telegram id only
};

std::optional<User> ReadLocked(PostgresPool::Lease& lease, pqxx::transaction_base& tx, const LockedKey& key) {
  const Statement& stmt = key.byTelegramId ? kLockUserByTelegramId : kLockUserById;
  const pqxx::result r = Run(lease, tx, stmt, {Int(key.value)});
  if (r.empty()) return std::nullopt;
  auto users = ReadPlayers(lease, tx, r);
  return std::move(users.front());
}

// One attempt's outcome: done (with its status) or to be tried again.
struct Attempt {
  bool retry = false;
  utils::Status status;
};

Attempt ChangeOnce(PostgresPool::Lease& lease, const LockedKey& key, const UserChange& change, bool& lineWritten) {
  std::optional<pqxx::work> txSlot(std::in_place, lease.Connection());
  std::optional<User> user = ReadLocked(lease, *txSlot, key);
  if (key.byTelegramId) {
    if (!lineWritten) {
      utils::StdLog(user ? "false" : "true");
      lineWritten = true;
    }
    if (!user) {
      // A first-time player is created in a transaction of its own, as
      // GetOrCreateUser does, so a change that fails afterwards keeps the row.
      CreateInTx(lease, *txSlot, key.value, *key.name);
      txSlot->commit();
      txSlot.reset();
      txSlot.emplace(lease.Connection());
      user = ReadLocked(lease, *txSlot, key);
      if (!user) return {false, NotFound()};
    }
  } else if (!user) {
    DiagnoseNotFound(kLockUserById, {Int(key.value)});
    return {false, NotFound()};
  }
  pqxx::work& tx = *txSlot;

  TxReads reads(lease, tx);
  utils::Result<Change> decided;
  try {
    decided = change(reads, *user);
  } catch (const std::exception& e) {
    decided.err = utils::Error(e.what());
  } catch (...) {
    decided.err = utils::Error("the change of the player failed");
  }
  if (reads.RetryWanted()) {
    if (reads.Broken()) lease.MarkBroken();
    return {true, reads.Failure()};
  }
  if (decided.err) return {false, decided.err};
  if (reads.Failure()) return {false, reads.Failure()};
  if (decided.value == Change::kSave && !SaveInTx(lease, tx, *user)) ReinsertInTx(lease, tx, *user);
  tx.commit();
  return {false, utils::Ok()};
}

utils::Status LockedChange(const LockedKey& key, const UserChange& change) {
  auto pool = PostgresDatabase;
  if (!pool) return utils::Error("PostgreSQL is not connected");
  bool lineWritten = false;
  utils::Status last;
  for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
    auto [lease, err] = pool->Acquire();
    if (err) return err;
    try {
      Attempt a = ChangeOnce(lease, key, change, lineWritten);
      if (!a.retry) return a.status;
      last = a.status;
    } catch (const pqxx::in_doubt_error& e) {
      lease.MarkBroken();
      return ErrorOf(e);
    } catch (const pqxx::statement_completion_unknown& e) {
      return ErrorOf(e);
    } catch (const pqxx::transaction_rollback& e) {
      last = ErrorOf(e);
    } catch (const pqxx::broken_connection& e) {
      lease.MarkBroken();
      last = ErrorOf(e);
    } catch (const std::exception& e) {
      return ErrorOf(e);
    }
  }
  return last;
}

}  // namespace

// ---------------------------------------------------------------------------
// The operations.

utils::Error NotFound() { return utils::Error("record not found", utils::ErrorKind::kNotFound); }

utils::Result<User> GetUser(int64_t telegramId) {
  utils::Result<User> out;
  auto err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    const Params params{Int(telegramId)};
    const pqxx::result r = Run(lease, tx, kGetUser, params);
    if (r.empty()) {
      DiagnoseNotFound(kGetUser, params);
      return NotFound();
    }
    out.value = std::move(ReadPlayers(lease, tx, r).front());
    return utils::Ok();
  });
  if (err) return {User{}, err};
  return out;
}

utils::Status CreateUser(int64_t tgId, const std::string& name) {
  return WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::work tx(lease.Connection());
    CreateInTx(lease, tx, tgId, name);
    tx.commit();
    return utils::Ok();
  });
}

utils::Result<User> GetOrCreateUser(int64_t tgId, const std::string& name) {
  auto found = GetUser(tgId);
  const bool notFound = found.err && found.err->IsNotFound();
  utils::StdLog(notFound ? "true" : "false");
  if (!notFound) return found;
  if (auto err = CreateUser(tgId, name)) return {User{}, err};
  return GetUser(tgId);
}

utils::Result<std::vector<User>> GetAllUsers() {
  utils::Result<std::vector<User>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value = ReadPlayers(lease, tx, Run(lease, tx, kGetAllUsers, {}));
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

utils::Status SaveUser(User& user) {
  return WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    bool updated = false;
    {
      pqxx::work tx(lease.Connection());
      updated = SaveInTx(lease, tx, user);
      tx.commit();
    }
    if (updated) return utils::Ok();
    pqxx::work tx(lease.Connection());
    ReinsertInTx(lease, tx, user);
    tx.commit();
    return utils::Ok();
  });
}

utils::Result<std::vector<Waifu>> GetAllWaifus() {
  utils::Result<std::vector<Waifu>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value.clear();
    for (const auto& row : Run(lease, tx, kGetAllWaifus, {})) out.value.push_back(ReadWaifu(row, true));
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

utils::Result<std::vector<Waifu>> GetUserWaifus(int64_t userId) {
  utils::Result<std::vector<Waifu>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value = ReadUserWaifus(lease, tx, userId);
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

utils::Result<int64_t> GetFreeWaifusCount() {
  utils::Result<int64_t> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value = ReadFreeWaifusCount(lease, tx);
    return utils::Ok();
  });
  if (out.err) out.value = 0;
  return out;
}

utils::Result<std::vector<Waifu>> GetFreeWaifusWithRarity(int64_t rarity) {
  utils::Result<std::vector<Waifu>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value = ReadFreeWaifusWithRarity(lease, tx, rarity);
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

utils::Result<Waifu> GetWaifuById(int64_t id) {
  utils::Result<Waifu> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    const pqxx::result r = Run(lease, tx, kGetWaifuById, {Int(id)});
    if (!r.empty()) out.value = ReadWaifu(r[0], true);
    return utils::Ok();
  });
  if (out.err) out.value = Waifu{};
  return out;
}

utils::Result<std::vector<Work>> GetAllWorks() {
  utils::Result<std::vector<Work>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value.clear();
    for (const auto& row : Run(lease, tx, kGetAllWorks, {})) out.value.push_back(ReadWork(row));
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

utils::Result<Work> GetWorkById(int64_t id) {
  utils::Result<Work> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    auto work = ReadWorkById(lease, tx, id);
    if (!work) return NotFound();
    out.value = std::move(*work);
    return utils::Ok();
  });
  if (out.err) out.value = Work{};
  return out;
}

utils::Status ChangeUser(int64_t tgId, const std::string& name, const UserChange& change) {
  return LockedChange(LockedKey{true, tgId, &name}, change);
}

utils::Status ChangeUserByID(int64_t userId, const UserChange& change) {
  return LockedChange(LockedKey{false, userId, nullptr}, change);
}

utils::Result<std::vector<int64_t>> GetDueUserIDs(utils::TimePoint dueAt) {
  utils::Result<std::vector<int64_t>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    const pqxx::result r = Run(lease, tx, kGetDueUserIds, {FormatTimestamp(dueAt)});
    out.value.reserve(r.size());
    for (const auto& row : r) out.value.push_back(row[0].as<int64_t>());
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

}  // namespace database::psql
