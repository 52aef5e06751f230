// The Economy executors (the helpers they share are in common.h).
#pragma once

#include "plugins/economy/common.h"
#include "plugins/sender.h"
#include "tessera/dispatch/context.h"

namespace plugins::economy {

void profile(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void aboutGroup(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void about(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void code(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void work(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
// Reads the list of jobs without opening a change on the player's row.
void vacancies(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
// Expects a job ID as the first argument, as printed by vacancies.
void getAJob(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
// Shares IncomeTime with the passive pass: a successful collect also restarts that pass's
// three-hour threshold.
void collect(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);

}  // namespace plugins::economy
