/*
 * Computes what a player's items earn now, as a chain of products: item income, group multiplier,
 * then each waifu's bonus. The first failed product is kept in err and checked once at the end, so
 * no partial income is returned.
 */
#include "plugins/economy/income.h"

#include "plugins/economy/common.h"

namespace plugins::economy {

// Looks at the loaded item rows, not at the ID keys, which may name rows that are gone.
bool OwnsIncomeItem(const database::psql::User& user) {
  return user.Business.has_value() || user.Maid.has_value() || user.Miner.has_value();
}

namespace {

// a × b, keeping the first error met in err.
utils::Amount MulInto(const utils::Amount& a, const utils::Amount& b, utils::Status& err) {
  if (err) return a;
  auto [product, mulErr] = a.Mul(b);
  if (mulErr) {
    err = mulErr;
    return a;
  }
  return product;
}

}  // namespace

utils::Result<CurrentIncome> ComputeIncome(const database::psql::User& user,
                                           const std::vector<database::psql::Waifu>& waifus) {
  if (!user.Group) return {{}, MissingGroupError()};
  const utils::Amount& multiplier = user.Group->Multiplier;
  utils::Status err;
  CurrentIncome income;
  if (user.Business) income.Money = MulInto(user.Business->Income, multiplier, err);
  if (user.Maid) income.Exp = MulInto(user.Maid->Income, multiplier, err);
  if (user.Miner) income.Btc = MulInto(user.Miner->Income, multiplier, err);
  for (const auto& waifu : waifus) {
    // Bonuses compound: 100 with multiplier 2 and bonuses 1.5 and 1.1 gives 200, 300, then 330.
    // Btc uses the money bonus as well.
    income.Money = MulInto(income.Money, waifu.MoneyBonus, err);
    income.Exp = MulInto(income.Exp, waifu.ExpBonus, err);
    income.Btc = MulInto(income.Btc, waifu.MoneyBonus, err);
  }
  if (err) return {{}, err};
  return {income, std::nullopt};
}

}  // namespace plugins::economy
