// The log writer that stores every log message in the MongoDB collection "logs".
#pragma once

#include "tessera/dispatch/database_context.h"
#include "tessera/ops/logger.h"
#include "utils/error.h"

namespace plugins {

// A writer that keeps db and puts one document per message into the log
// store's buffer (database/mdb/log_store.h); it never waits on MongoDB, except
// that a fatal message waits up to kLogStopFlush for the buffer to be written
// before the process ends. The store reports its own failures on standard
// output, never through a logger, so a failing MongoDB cannot make logging
// loop. Safe for concurrent calls.
tessera::LoggerWriter DatabaseLogger(const tessera::DatabaseContext& db);

// The error's message and a line break on standard output in one write(2), so
// that lines of concurrent tasks never mix.
void PrintStoreError(const utils::Error& err);

}  // namespace plugins
