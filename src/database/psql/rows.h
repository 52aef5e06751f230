// The game's rows: one record per table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/amount.h"
#include "utils/clock.h"

namespace database::psql {

using utils::Amount;
using utils::TimePoint;

// SaveUser inserts an association row only when its id is missing (ON CONFLICT DO NOTHING), so
// edits to a loaded group do not reach an existing row that way.
struct Group {
  int64_t ID = 0;
  std::string Name;
  bool IsAdmin = false;
  bool IsVip = false;
  bool IsTester = false;
  Amount Multiplier;
  Amount Sale;
  int64_t MaxWaifus = 0;
};

struct Work {
  int64_t ID = 0;
  std::string Name;
  int64_t RequiredLevel = 0;
  Amount MoneyIncome;
  int64_t MinExp = 0;
  int64_t MaxExp = 0;
};

struct ShopAuto {
  int64_t ID = 0;
  std::string Name;
  Amount Price;
  static std::string TableName() { return "shop_auto"; }
};

struct ShopBusiness {
  int64_t ID = 0;
  std::string Name;
  Amount Price;
  Amount Income;
  static std::string TableName() { return "shop_business"; }
};

struct ShopMaid {
  int64_t ID = 0;
  std::string Name;
  Amount Price;
  Amount Income;
  static std::string TableName() { return "shop_maid"; }
};

struct ShopMiner {
  int64_t ID = 0;
  std::string Name;
  Amount Price;
  Amount Income;
  static std::string TableName() { return "shop_miner"; }
};

// Declared ahead because User holds a Fraction by value, which needs the full type first, while
// Fraction needs only a pointer to User.
struct User;

struct Fraction {
  int64_t ID = 0;
  std::string Name;
  int64_t OwnerID = 0;
  std::shared_ptr<User> Owner;  // never loaded
  Amount Money;
  int64_t Exp = 0;
  int64_t Level = 0;
};

// The player row (table users).
struct User {
  int64_t ID = 0;
  int64_t TelegramID = 0;  // column tg_id
  Amount Balance;
  std::string Name;
  int64_t GroupID = 0;
  // The psql:: qualifier is needed because the member takes the type's own name inside User.
  std::optional<psql::Group> Group;
  int64_t Level = 0;
  int64_t Exp = 0;
  int64_t WorkID = 0;
  std::optional<psql::Work> Work;
  TimePoint WorkTime = utils::kZeroTime;
  std::optional<int64_t> AutoID;
  std::optional<ShopAuto> Auto;
  std::optional<int64_t> BusinessID;
  std::optional<ShopBusiness> Business;
  std::optional<int64_t> MaidID;
  std::optional<ShopMaid> Maid;
  std::optional<int64_t> MinerID;
  std::optional<ShopMiner> Miner;
  // GetDueUsers picks a row when this is at or before its cut-off and a business, maid or miner id
  // is set; a player with only AutoID is not due.
  TimePoint IncomeTime = utils::kZeroTime;
  Amount BTC;
  Amount Invested;
  std::optional<int64_t> PairID;
  // A pointer, since User cannot contain itself by value; copies of a User share the same Pair
  // object.
  std::shared_ptr<User> Pair;  // loaded without its own associations
  std::string Greeting;
  int64_t Donat = 0;
  std::optional<int64_t> FractionID;
  std::optional<psql::Fraction> Fraction;
  Amount MoneyIncome;
  int64_t ExpIncome = 0;
  Amount BtcIncome;
  TimePoint WaifuSearchTime = utils::kZeroTime;
};

struct Waifu {
  // Still 0 with no error when GetWaifuById finds no row, so callers must check it.
  int64_t ID = 0;
  std::string Name;
  int64_t Rarity = 0;
  Amount ExpBonus;
  Amount MoneyBonus;
  Amount MarketPrice;
  std::string Fandom;
  std::string Image;
  // May be set while Owner is empty: GetUserWaifus selects no owner columns.
  int64_t OwnerID = 0;          // 0 while free (column NULL)
  std::shared_ptr<User> Owner;  // loaded without its own associations; empty while free
};

}  // namespace database::psql
