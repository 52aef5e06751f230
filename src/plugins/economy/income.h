// The current income of a player: what the owned business, maid and miner
// earn, scaled by the group's multiplier and each owned waifu's bonuses.
#pragma once

#include <vector>

#include "database/psql/rows.h"
#include "utils/amount.h"
#include "utils/error.h"

namespace plugins::economy {

struct CurrentIncome {
  utils::Amount Money;  // from the business
  utils::Amount Exp;    // from the maid
  utils::Amount Btc;    // from the miner
};

// True when the player owns a business, a maid or a miner.
bool OwnsIncomeItem(const database::psql::User& user);

// waifus are the player's own, in the order the store returns them. An error
// when the player's group row is missing or a product leaves the amount range.
utils::Result<CurrentIncome> ComputeIncome(const database::psql::User& user,
                                           const std::vector<database::psql::Waifu>& waifus);

}  // namespace plugins::economy
