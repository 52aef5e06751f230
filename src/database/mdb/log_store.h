// The process's log store: one buffer for every log document (log lines and
// received messages) and one background writer that stores them in the
// MongoDB database named by MONGO_NAME. Putting a document in never waits on
// MongoDB; documents logged before the writer starts wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "database/mdb/log_buffer.h"
#include "database/mdb/log_writer.h"

namespace tessera {
class MetricsRegistry;
}

namespace database {
class MongoPool;
}

namespace database::mdb {

struct LogStoreOptions {
  size_t bufferDocuments = kLogBufferDocuments;
  size_t bufferBytes = kLogBufferBytes;
  LogWriterOptions writer;
};

// Starts the writer on its own client of `pool`, for the database named by
// MONGO_NAME (read once, here). MONGO_NAME unset or empty (or no pool) is said
// once on standard output, and from then on every document is dropped and
// counted. A writer already running is stopped first.
void StartLogStore(std::shared_ptr<MongoPool> pool, LogStoreOptions options = {});

// Puts one document into the buffer; never blocks on MongoDB.
void EnqueueLogDocument(LogDocument document);

// Waits until every waiting document is written, for at most `bound` (a
// fatal log line, before the process ends). True when nothing waits.
bool FlushLogStore(std::chrono::milliseconds bound = kLogStopFlush);

// Stops the writer after at most `bound` of writing what waits, says how many
// documents were not written, and returns that number. Without a running
// writer it returns what waits without a line, after waiting up to `bound`
// for writers that earlier stops left in a driver call to end.
uint64_t StopLogStore(std::chrono::milliseconds bound = kLogStopFlush);

// `buffered`: documents waiting now; `written` and `dropped`: since the
// process started (dropped: the oldest at overflow, those refused by the
// server and all of them while MONGO_NAME is unset).
struct LogStoreStats {
  uint64_t buffered;
  uint64_t written;
  uint64_t dropped;
};
struct LogStoreStats LogStoreStats();
// The log store's numbers of /metrics, read from LogStoreStats at each scrape.
void RegisterLogStoreMetrics(tessera::MetricsRegistry& registry);

}  // namespace database::mdb
