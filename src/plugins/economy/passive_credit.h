// The rule of the passive-income pass for one player: when a player is due,
// and the quarter of the current income held for them with the clock re-armed.
// Pure functions of the player row, the waifus read for it and the time; the
// pass runs them inside the player's locked change.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "database/psql/rows.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace plugins::economy {

// A player is due once IncomeTime + kPassiveThreshold has come.
inline constexpr std::chrono::hours kPassiveThreshold{3};
// After a credit, IncomeTime is set this far back, so the next one comes an hour later.
inline constexpr std::chrono::hours kPassiveRearm{2};

enum class PassiveOutcome {
  kCredited,
  kUnchanged,  // not due (a collect came first) or owning nothing
  kStuck,      // cannot be changed until its row or the catalogue is mended
};

struct PassiveDecision {
  PassiveOutcome outcome = PassiveOutcome::kUnchanged;
  utils::Status err;  // with kStuck, the reason
};

// Why the pass leaves this player alone, read from the row before anything
// else: not due or owning nothing (kUnchanged), keys that name only missing
// items or a missing group row (kStuck). Nothing when the player is due.
std::optional<PassiveDecision> PassiveHold(const database::psql::User& user, utils::TimePoint now);

// Adds a quarter of the current income over the player's waifus to the pending
// fields (of the experience, its integer part) and sets IncomeTime to now -
// kPassiveRearm: kCredited. An income that cannot be computed (an amount out
// of range) is kStuck with the reason, and the row is unchanged.
PassiveDecision CreditPassive(database::psql::User& user, const std::vector<database::psql::Waifu>& waifus,
                              utils::TimePoint now);

}  // namespace plugins::economy
