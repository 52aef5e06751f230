// The background passive-income task: players who have not collected for three
// hours get a quarter of their current income held for them every hour.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "database/psql/store.h"
#include "tessera/ops/logger.h"
#include "tessera/runtime/bot.h"
#include "utils/clock.h"

namespace plugins::economy {

// Pause after each pass, also after a pass whose load failed.
inline constexpr std::chrono::seconds kPassiveIncomePause{5};

// While the gate says no, it is asked again after this long (another instance leads).
inline constexpr std::chrono::seconds kPassiveIncomeGateRetry{1};

// Asked before each pass whether this instance runs it: with several instances
// on one database only the leading one does. Unset: every pass runs. Set
// before the task starts.
void SetPassiveIncomeGate(std::function<bool()> mayRun);

// Players the pass cannot change (their group row is missing, or every item
// their keys name is): each is reported once and left out until its row is
// written again or kStuckRetry has passed. Holds at most kStuckPlayersLimit
// players; when full, the longest-held is forgotten (and reported again).
class StuckPlayers {
 public:
  static constexpr std::chrono::hours kStuckRetry{1};
  static constexpr size_t kStuckPlayersLimit = 100000;

  // True when the player was found stuck in this version of its row within
  // kStuckRetry before now.
  bool Holds(const database::psql::DueUser& due, utils::TimePoint now);
  void Add(const database::psql::DueUser& due, utils::TimePoint now);
  size_t Size() const;

 private:
  struct Entry {
    std::string version;
    utils::TimePoint since;
  };
  mutable std::mutex mu_;  // guards entries_
  std::unordered_map<int64_t, Entry> entries_;
};

// One pass over the due players, at the time of utils::Now(), several players
// at a time. Each player is re-checked and changed on the locked row; failures
// are logged and the pass goes on with the next player. stuck is kept from
// one pass to the next.
void PassiveIncomePass(tessera::Logger& logger, StuckPlayers& stuck);

// Passes with the pause between them until stop is requested; returns promptly then.
void RunPassiveIncome(tessera::Logger& logger, std::stop_token stop);

// The task started by RegisterEconomy: RunPassiveIncome on the bot's main logger.
void passiveIncome(tessera::Bot& bot, std::stop_token stop);

}  // namespace plugins::economy
