// The executors of the Waifus plugin, registered by RegisterWaifus.
#pragma once

#include <string>

#include "tessera/dispatch/context.h"

namespace plugins::waifus {

void myWaifu(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void sellWaifu(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void waifuList(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void waifuInfo(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);
void waifuSearch(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);

// The sender's first name, empty when the message or its sender is absent.
std::string SenderFirstName(const tessera::MsgContext& ctx);

}  // namespace plugins::waifus
