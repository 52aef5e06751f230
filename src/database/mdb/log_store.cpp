/*
 * Ties one process-wide buffer to at most one current writer and handles replacing or stopping
 * that writer. Logging threads touch only the buffer, which has its own lock, while starting and
 * stopping are serialised by the store's mutex. A stopped writer whose thread is still busy is
 * parked in leftovers and joined by a later start or stop. The buffer outlives each writer, so
 * documents and counts carry over from one to the next.
 */
#include "database/mdb/log_store.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "database/mongo.h"
#include "tessera/ops/metrics.h"

namespace database::mdb {
namespace {

struct Store {
  LogBuffer buffer;
  std::mutex mu;                      // serialises start and stop
  std::unique_ptr<LogWriter> writer;  // guarded by mu
  // Stopped writers still caught in a driver call; guarded by mu.
  std::vector<std::unique_ptr<LogWriter>> leftovers;
};

// Stops the running writer (mu held) and keeps it while its thread lives.
uint64_t StopWriterLocked(Store& store, std::chrono::milliseconds bound) {
  const uint64_t notWritten = store.writer->Stop(bound);
  // The zero bound only polls: a thread that has ended is joined here, and one that has not is
  // parked so that it can still be joined later. After the move, the reset below has nothing to
  // destroy.
  if (!store.writer->WaitFinished(std::chrono::milliseconds{0})) store.leftovers.push_back(std::move(store.writer));
  store.writer.reset();
  return notWritten;
}

// Joins the leftover writers that end within `bound` (mu held).
void ReapLeftoversLocked(Store& store, std::chrono::milliseconds bound) {
  // One deadline is shared by all leftovers, so the total wait stays near `bound` however many
  // there are. With 3000 ms and a first writer taking 1000 ms, the second gets about 2000 ms. Once
  // time is up, the rest are still polled with zero.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::erase_if(store.leftovers, [&](const std::unique_ptr<LogWriter>& writer) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return writer->WaitFinished(std::max(left, std::chrono::milliseconds{0}));
  });
}

Store& TheStore() {
  // Never deleted, so threads that log during static destruction, or a writer thread that was left
  // behind, still find a valid buffer.
  static Store* store = new Store;  // used by logging threads until the process ends
  return *store;
}

}  // namespace

void StartLogStore(std::shared_ptr<MongoPool> pool, LogStoreOptions options) {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  // The old writer must be stopped before its replacement is created, or two threads would take
  // from the same buffer. Its unwritten queued documents stay for the next writer, unless
  // discarding is switched on below.
  if (store.writer) StopWriterLocked(store, kLogStopFlush);
  ReapLeftoversLocked(store, std::chrono::milliseconds{0});
  store.buffer.SetCapacity(options.bufferDocuments, options.bufferBytes);

  const char* name = std::getenv("MONGO_NAME");
  // Copied before options.writer is moved into the new writer, and needed on the paths that create
  // none.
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
    // The lock covers only the check for a writer. Holding it through WaitEmpty would block a
    // start or stop for up to `bound`. With no writer nothing would drain the buffer, so the
    // answer is given at once.
    std::lock_guard lock(store.mu);
    if (!store.writer) return store.buffer.Counts().waiting == 0;
  }
  store.buffer.Wake();
  return store.buffer.WaitEmpty(bound);
}

uint64_t StopLogStore(std::chrono::milliseconds bound) {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  if (!store.writer) {
    ReapLeftoversLocked(store, bound);
    return store.buffer.Counts().waiting;
  }
  return StopWriterLocked(store, bound);
}

// The function hides the struct of the same name, so the return type needs the `struct` keyword.
struct LogStoreStats LogStoreStats() {
  const LogBufferCounts counts = TheStore().buffer.Counts();
  return {counts.waiting, counts.written, counts.dropped};
}

void RegisterLogStoreMetrics(tessera::MetricsRegistry& registry) {
  registry.AddGauge("tessera_logstore_buffered", "Log documents waiting to be written to MongoDB.",
                    [] { return static_cast<double>(LogStoreStats().buffered); });
  registry.AddCounter("tessera_logstore_written_total", "Log documents written to MongoDB.",
                      [] { return static_cast<double>(LogStoreStats().written); });
  registry.AddCounter("tessera_logstore_dropped_total", "Log documents dropped (buffer full or write failed).",
                      [] { return static_cast<double>(LogStoreStats().dropped); });
}

}  // namespace database::mdb
