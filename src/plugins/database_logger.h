// The log writer that stores every log message in the MongoDB collection "logs".
#pragma once

#include "tessera/database_context.h"
#include "tessera/logger.h"
#include "utils/error.h"

namespace plugins {

// A writer that keeps db and inserts one document per message. A failed insert
// prints its error's message as one line on standard output, never through a
// logger, so a failing MongoDB cannot make logging loop. Safe for concurrent calls.
tessera::LoggerWriter DatabaseLogger(const tessera::DatabaseContext& db);

// The error's message and a line break on standard output in one write(2), so
// that lines of concurrent tasks never mix.
void PrintStoreError(const utils::Error& err);

}  // namespace plugins
