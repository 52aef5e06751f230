// The middleware that records every received message in the MongoDB
// collection "msg_logs".
#pragma once

#include "tessera/context.h"
#include "tessera/plugin.h"

namespace plugins {

// "LogMiddleware": executor logMiddleware, order 0, run in a task of its own.
tessera::Middleware InitLogMiddleware();

// Inserts one document for the context's message; does nothing without one.
// A failed insert prints its error's message as one line on standard output.
void logMiddleware(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);

}  // namespace plugins
