// The rule of collecting: the two-hour interval and what one collect pays
// (the pending income the passive pass held, and the current income), with
// its reply. Pure functions of the player row, the waifus read for it and the
// time; collect runs them inside the player's locked change.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "database/psql/rows.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace plugins::economy {

inline constexpr std::chrono::hours kCollectInterval{2};

// "Нечего собирать!" for a player who owns none of business, maid and miner;
// "Приходи через hh:mm:ss" while the interval since IncomeTime runs (rounded
// to whole seconds, halves away from zero); nothing once the player may collect.
std::optional<std::string> CollectWaitReply(const database::psql::User& user, utils::TimePoint now);

// Pays the pending income (a money part below 1 stays pending) and the current
// income over the player's waifus, sets the Level of the new Exp and
// IncomeTime = now, and returns the reply. An error when the group row is
// missing or a product leaves the amount range; the row is then unchanged.
utils::Result<std::string> CreditCollect(database::psql::User& user, const std::vector<database::psql::Waifu>& waifus,
                                         utils::TimePoint now);

}  // namespace plugins::economy
