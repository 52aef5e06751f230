// The parameters of the player writes.
#include "database/psql/write.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "database/psql/exec.h"
#include "database/psql/statements.h"
#include "database/psql/values.h"

namespace database::psql::detail {

namespace {

// Advisory-lock class of the per-Telegram-id creation lock.
constexpr int32_t kCreateLockClass = 0x75736572;  // "user"

// Lists a users row as positional parameters, 23 values or 24 with the id in front. The order is
// the contract with the SQL text, so a field added or moved here needs the same change in the
// statements that use it. Key fields are taken as they stand; associations are not looked at.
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

// An empty parameter is sent as SQL NULL.
void AddNulls(Params& p, size_t n) { p.insert(p.end(), n, std::nullopt); }

template <class Shop>
void AddShop(Params& p, const std::optional<Shop>& s) {
  // ShopAuto has no income value in its group, so it takes three places and the other shops four.
  // The constant also sizes the run of NULLs for an absent shop.
  constexpr size_t width = std::is_same_v<Shop, ShopAuto> ? 3 : 4;
  if (!s) return AddNulls(p, width);
  p.emplace_back(Int(s->ID));
  p.emplace_back(s->Name);
  p.emplace_back(s->Price.String());
  if constexpr (width == 4) p.emplace_back(s->Income.String());
}

// Sets the key fields from the present associations (SaveUser's rule).
void TakeKeysFromAssociations(User& u) {
  // An absent association leaves its key untouched. To take something away from a player, clear
  // both the association and the key, because a present association puts its id back here.
  if (u.Group) u.GroupID = u.Group->ID;
  if (u.Work) u.WorkID = u.Work->ID;
  if (u.Auto) u.AutoID = u.Auto->ID;
  if (u.Business) u.BusinessID = u.Business->ID;
  if (u.Maid) u.MaidID = u.Maid->ID;
  if (u.Miner) u.MinerID = u.Miner->ID;
  if (u.Pair) u.PairID = u.Pair->ID;
  if (u.Fraction) u.FractionID = u.Fraction->ID;
}

// Builds 83 values in a fixed order: group 8, work 6, auto 3, three shops of 4, pair 24, fraction
// 6 and the player's own row 24. Absent associations are filled with NULLs so that the values
// after them keep their positions.
Params SaveParamsOf(const User& u) {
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
    // The pair's row goes out with the keys it already holds; the key rule is not applied to its
    // own associations.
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

}  // namespace

Params SaveUserParams(User& user) {
  // Must come first, since the player's row is built from the key fields. The caller's object
  // keeps the updated keys.
  TakeKeysFromAssociations(user);
  return SaveParamsOf(user);
}

// Changes held only in the associated objects are not sent this way; just their ids reach the row.
Params SaveUserRowParams(User& user) {
  TakeKeysFromAssociations(user);
  return UserParams(user, true);
}

// The lock takes two 32-bit keys, so the upper half of the id is folded into the lower by XOR:
// 5000000000 has halves 1 and 705032704 and gives 705032705. Different ids can meet, as 1 and
// 4294967296 both give 1, and then they share one lock.
Params TelegramLockParams(int64_t tgId) {
  const auto folded = static_cast<uint64_t>(tgId) ^ (static_cast<uint64_t>(tgId) >> 32);
  return {Int(kCreateLockClass), Int(static_cast<int32_t>(static_cast<uint32_t>(folded)))};
}

// Unlike the two saves, this leaves user unchanged and sends its key fields as they are.
Params ReinsertUserParams(const User& user) { return UserParams(user, true); }

}  // namespace database::psql::detail
