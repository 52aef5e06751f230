// The row readers and the shared reads.
#include "database/psql/read.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/psql/exec.h"
#include "database/psql/statements.h"

namespace database::psql::detail {

namespace {

// Takes 24 columns strictly by position, so the order here has to match the select list. It leaves
// f at column 24, where ReadPlayer goes on with the group and where a waifu's owner ends.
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

// A NULL in the first column means the player has none of this shop; the columns are still stepped
// over, or each later record would be read from the wrong place.
template <class Shop>
std::optional<Shop> ReadShop(Fields& f, bool withIncome) {
  // The skip follows withIncome while the read follows the type, so both must agree: false for
  // ShopAuto, true for the other shops.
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

}  // namespace

User ReadUserRow(const RowView& row) {
  Fields f(row, 0);
  return ReadUserColumns(f);
}

// After the 24 user columns come the group at 24, work at 32, auto at 38, business at 41, maid at
// 45, miner at 49 and fraction at 53. Each part moves f by its full width whether present or NULL.
User ReadPlayer(const RowView& row) {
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
  // The fraction is the last part, so nothing has to be skipped when it is NULL.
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

// The owner's user columns start at column 9 and are looked at only with withOwner, as a row
// selected without them ends there.
Waifu ReadWaifu(const RowView& row, bool withOwner) {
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

Work ReadWork(const RowView& row) {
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

std::vector<Waifu> WaifusOf(const PqResult& r) {
  std::vector<Waifu> out;
  out.reserve(static_cast<size_t>(r.Rows()));
  for (int i = 0; i < r.Rows(); ++i) out.push_back(ReadWaifu(RowView(r, i), false));
  return out;
}

utils::Status ReadPlayers(PostgresPool::Lease& lease, const PqResult& r, std::vector<User>& users) {
  users.reserve(static_cast<size_t>(r.Rows()));
  std::string pairIds;
  for (int i = 0; i < r.Rows(); ++i) {
    users.push_back(ReadPlayer(RowView(r, i)));
    // Builds the inside of an array literal: pairs 3 and 8 give "3,8", sent below as "{3,8}".
    if (users.back().PairID) pairIds += (pairIds.empty() ? "" : ",") + std::to_string(*users.back().PairID);
  }
  if (pairIds.empty()) return utils::Ok();
  PqResult pairs;
  if (auto err = RunOne(lease, kGetPairs, {"{" + pairIds + "}"}, pairs)) return err;
  std::unordered_map<int64_t, User> byId;
  for (int i = 0; i < pairs.Rows(); ++i) {
    User p = ReadUserRow(RowView(pairs, i));
    byId.emplace(p.ID, std::move(p));
  }
  for (auto& u : users) {
    if (!u.PairID) continue;
    // Each user gets its own copy, because two users may name the same pair. A pair id with no row
    // leaves Pair unset, and the attached user has no Pair of its own.
    if (auto it = byId.find(*u.PairID); it != byId.end()) u.Pair = std::make_shared<User>(it->second);
  }
  return utils::Ok();
}

}  // namespace database::psql::detail
