// The background passive-income task: players who have not collected for three
// hours get a quarter of their current income held for them every hour.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "tessera/bot.h"
#include "tessera/logger.h"

namespace plugins::economy {

// Pause after each pass, also after a pass whose load failed.
inline constexpr std::chrono::seconds kPassiveIncomePause{5};

// While the gate says no, it is asked again after this long (another instance leads).
inline constexpr std::chrono::seconds kPassiveIncomeGateRetry{1};

// Asked before each pass whether this instance runs it: with several instances
// on one database only the leading one does. Unset: every pass runs. Set
// before the task starts.
void SetPassiveIncomeGate(std::function<bool()> mayRun);

// One pass over the due players, at the time of utils::Now(), several players
// at a time. Each player is re-checked and changed on the locked row; failures
// are logged and the pass goes on with the next player.
void PassiveIncomePass(tessera::Logger& logger);

// Passes with the pause between them until stop is requested; returns promptly then.
void RunPassiveIncome(tessera::Logger& logger, std::stop_token stop);

// The task started by RegisterEconomy: RunPassiveIncome on the bot's main logger.
void passiveIncome(tessera::Bot& bot, std::stop_token stop);

}  // namespace plugins::economy
