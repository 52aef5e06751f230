// The executors of the Waifus plugin, registered by RegisterWaifus.
#pragma once

#include <string>

#include "plugins/sender.h"
#include "tessera/dispatch/context.h"

namespace plugins::waifus {

// A sender without a stored row gets the store's error message instead of a list.
void myWaifu(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void sellWaifu(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void waifuList(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
// Expects exactly one argument, a decimal int64; otherwise it answers without asking the store.
void waifuInfo(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void waifuSearch(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);

}  // namespace plugins::waifus
