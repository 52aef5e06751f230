#include "database/mdb/log_store.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "database/mongo.h"

namespace database::mdb {
namespace {

struct Store {
  LogBuffer buffer;
  std::mutex mu;                      // serialises start and stop
  std::unique_ptr<LogWriter> writer;  // guarded by mu
};

Store& TheStore() {
  static Store* store = new Store;  // used by logging threads until the process ends
  return *store;
}

}  // namespace

void StartLogStore(std::shared_ptr<MongoPool> pool, LogStoreOptions options) {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  if (store.writer) store.writer->Stop(kLogStopFlush);
  store.writer.reset();
  store.buffer.SetCapacity(options.bufferDocuments, options.bufferBytes);

  const char* name = std::getenv("MONGO_NAME");
  const auto report = options.writer.report ? options.writer.report : PrintLogStoreLine;
  if (name == nullptr || *name == '\0') {
    report("MONGO_NAME is not set: log documents are dropped");
    store.buffer.SetDiscard(true);
    return;
  }
  if (!pool) {
    report("MongoDB client is not connected: log documents are dropped");
    store.buffer.SetDiscard(true);
    return;
  }
  store.buffer.SetDiscard(false);
  store.writer = std::make_unique<LogWriter>(store.buffer, std::move(pool), name, std::move(options.writer));
}

void EnqueueLogDocument(LogDocument document) { TheStore().buffer.Push(std::move(document)); }

bool FlushLogStore(std::chrono::milliseconds bound) {
  Store& store = TheStore();
  {
    std::lock_guard lock(store.mu);
    if (!store.writer) return store.buffer.Counts().waiting == 0;
  }
  store.buffer.Wake();
  return store.buffer.WaitEmpty(bound);
}

uint64_t StopLogStore(std::chrono::milliseconds bound) {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  if (!store.writer) return store.buffer.Counts().waiting;
  const uint64_t notWritten = store.writer->Stop(bound);
  store.writer.reset();
  return notWritten;
}

struct LogStoreStats LogStoreStats() {
  const LogBufferCounts counts = TheStore().buffer.Counts();
  return {counts.waiting, counts.written, counts.dropped};
}

}  // namespace database::mdb
