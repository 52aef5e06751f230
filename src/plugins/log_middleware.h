// The middleware that records every received message in the MongoDB
// collection "msg_logs".
#pragma once

#include "tessera/dispatch/context.h"
#include "tessera/dispatch/plugin.h"

namespace plugins {

// "LogMiddleware": executor logMiddleware, order 0, run in a task of its own.
tessera::Middleware InitLogMiddleware();

// Puts one document for the context's message into the log store's buffer
// (it never waits on MongoDB); does nothing without a message.
void logMiddleware(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db);

}  // namespace plugins
