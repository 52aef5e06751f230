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

// Where a pass runs its helpers: the bot's executor pool, so that a pass adds
// no threads of its own. Empty: a thread per helper, ended with the pass.
using PassHelpers = std::function<void(std::function<void()>)>;

// One pass over the due players, at the time of utils::Now(), several players
// at a time (the calling thread and up to 15 helpers). Each player is
// re-checked and changed on the locked row; failures are logged and the pass
// goes on with the next player. stuck is kept from one pass to the next. The
// pass ends when its players are done: a helper that had not started by then
// does nothing (it may never start at all).
void PassiveIncomePass(tessera::Logger& logger, StuckPlayers& stuck, const PassHelpers& helpers = {});

// Passes with the pause between them until stop is requested; returns promptly then.
void RunPassiveIncome(tessera::Logger& logger, std::stop_token stop, const PassHelpers& helpers = {});

// The task started by RegisterEconomy: RunPassiveIncome on the bot's main
// logger, its helpers on the bot's executor pool.
void passiveIncome(tessera::Bot& bot, std::stop_token stop);

}  // namespace plugins::economy
