#include "database/mdb/log_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "database/mongo.h"
#include "utils/secrets.h"
#include "utils/thread_name.h"

namespace database::mdb {

std::chrono::milliseconds LogRetryBackoff(int failures, std::chrono::milliseconds initial,
                                          std::chrono::milliseconds max) {
  if (failures <= 0) return std::chrono::milliseconds{0};
  std::chrono::milliseconds wait = std::min(initial, max);
  // Doubling stops once max is reached, so a long run of failures cannot overflow. With 100 ms and
  // 5000 ms, three failures give 400 ms; seven reach 6400 ms, which is cut to 5000 ms below.
  for (int i = 1; i < failures && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

void PrintLogStoreLine(const std::string& text) {
  const std::string line = utils::RedactSecrets(text) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

struct LogWriter::State {
  State(LogBuffer& b, std::shared_ptr<MongoPool> p, std::string name, LogWriterOptions o)
      : buffer(b), pool(std::move(p)), databaseName(std::move(name)), options(std::move(o)) {
    // Filled in once here so that later calls can use report without checking for an empty
    // function, which would throw.
    if (!options.report) options.report = PrintLogStoreLine;
  }

  // Only a reference: the buffer must outlive the thread, not merely the LogWriter, since the
  // thread may be detached.
  LogBuffer& buffer;
  const std::shared_ptr<MongoPool> pool;
  const std::string databaseName;
  LogWriterOptions options;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu: write what waits, then end
  bool abandon = false;   // guarded by mu: end after the call in progress
  bool finished = false;  // guarded by mu
};

namespace {

using State = LogWriter::State;
using SteadyClock = std::chrono::steady_clock;

// An outage: from the first failed attempt until the backlog is written.
struct Outage {
  bool active = false;
  uint64_t writtenAtStart = 0;
  uint64_t droppedAtStart = 0;
  SteadyClock::time_point lastReport;
};

// Stores `pending` collection by collection (order kept within each) and
// removes what the server settled; the first failed insert ends the attempt.
utils::Status WritePending(State& s, std::unique_ptr<MongoDedicatedClient>& client, std::vector<LogDocument>& pending) {
  // Kept by the caller across batches and retries, so a client is requested only while none is
  // held.
  if (!client) client = s.pool->Dedicated();
  if (!client) return utils::Error("no free MongoDB connection");
  while (!pending.empty()) {
    const char* collection = pending.front().collection;
    std::vector<std::span<const uint8_t>> documents;
    // The spans point into the documents of pending, so pending must stay unchanged until
    // InsertMany returns.
    for (const LogDocument& doc : pending) {
      if (std::strcmp(doc.collection, collection) == 0) documents.emplace_back(doc.bson);
    }
    auto [result, err] = client->InsertMany(s.databaseName, collection, documents);
    // Collections stored earlier in this attempt have already left pending; this one and the rest
    // stay for the retry, still counted as held.
    if (err) return err;

    const auto refused =
        static_cast<uint64_t>(std::count(result.fates.begin(), result.fates.end(), InsertFate::kRefused));
    // Refused documents are settled too and are not retried. Of 10 documents with 2 refused, 8
    // count as written and 2 as dropped, and all 10 leave held_.
    s.buffer.Settle(documents.size() - refused, refused);
    if (refused > 0) {
      s.options.report("log store refused " + std::to_string(refused) + " documents: " + result.refusal);
    }
    std::erase_if(pending, [&](const LogDocument& doc) { return std::strcmp(doc.collection, collection) == 0; });
  }
  return utils::Ok();
}

void Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_ptr<MongoDedicatedClient> client;  // taken at the first batch, kept
  std::vector<LogDocument> pending;              // taken from the buffer, not yet settled
  int failures = 0;
  Outage outage;

  for (;;) {
    bool stopping;
    {
      std::lock_guard lock(s.mu);
      if (s.abandon) break;
      stopping = s.stopping;
    }
    if (pending.empty()) {
      // A stop ends the loop only when both pending and the queue are empty. While documents
      // remain queued, Take cannot block, and its zero delay sends them without waiting for a full
      // batch.
      if (stopping && s.buffer.Queued() == 0) break;
      pending = s.buffer.Take(s.options.batchDocuments, s.options.batchBytes,
                              stopping ? std::chrono::milliseconds{0} : s.options.batchDelay);
      // Take came back empty because of a Wake, so the flags are read again.
      if (pending.empty()) continue;
    }

    // Documents dropped while a first failing attempt hangs belong to the outage.
    const LogBufferCounts beforeAttempt = s.buffer.Counts();
    const utils::Status err = WritePending(s, client, pending);
    if (!err) {
      failures = 0;
      // One successful insert does not end the outage; the queue must first fall below a full
      // batch. This keeps a long backlog from being reported as recovered too early, and lets the
      // totals cover the catching up.
      if (outage.active && s.buffer.Queued() < s.options.batchDocuments) {
        const LogBufferCounts counts = s.buffer.Counts();
        s.options.report("log store back: " + std::to_string(counts.written - outage.writtenAtStart) + " written, " +
                         std::to_string(counts.dropped - outage.droppedAtStart) + " dropped");
        outage.active = false;
      }
      continue;
    }

    ++failures;
    const auto now = SteadyClock::now();
    const LogBufferCounts counts = s.buffer.Counts();
    if (!outage.active || now - outage.lastReport >= s.options.reportInterval) {
      // The baseline is the count from before the failed attempt, so collections stored within it
      // also show up in the recovery totals.
      if (!outage.active) outage = Outage{true, beforeAttempt.written, beforeAttempt.dropped, now};
      outage.lastReport = now;
      s.options.report("log store unreachable: " + err->Message() + ", " + std::to_string(counts.waiting) +
                       " documents waiting");
    }
    std::unique_lock lock(s.mu);
    // Only abandon cuts the backoff short; stopping alone does not. The wait releases the mutex,
    // so Stop can set its flags meanwhile.
    s.cv.wait_for(lock, LogRetryBackoff(failures, s.options.retryInitial, s.options.retryMax),
                  [&] { return s.abandon; });
  }

  // Released before finished is set, so whoever sees finished knows that the thread has let go of
  // its client.
  client.reset();  // back to the pool
  std::lock_guard lock(s.mu);
  s.finished = true;
  s.cv.notify_all();
}

}  // namespace

LogWriter::LogWriter(LogBuffer& buffer, std::shared_ptr<MongoPool> pool, std::string databaseName,
                     LogWriterOptions options)
    : state_(std::make_shared<State>(buffer, std::move(pool), std::move(databaseName), std::move(options))) {
  thread_ = std::thread([state = state_] {
    utils::NameThisThread("log-writer");
    Run(state);
  });
}

LogWriter::~LogWriter() {
  Stop(kLogStopFlush);
  // It holds its own reference to the state and ends after its driver call.
  if (thread_.joinable()) thread_.detach();
}

bool LogWriter::WaitFinished(std::chrono::milliseconds bound) {
  if (!thread_.joinable()) return true;
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    // On a timeout the thread stays joinable, so the call can be repeated later.
    if (!s.cv.wait_for(lock, bound, [&] { return s.finished; })) return false;
  }
  thread_.join();
  return true;
}

uint64_t LogWriter::Stop(std::chrono::milliseconds bound) {
  // A second call, such as the destructor's after an explicit Stop, returns 0 and prints no second
  // line.
  if (stopped_) return 0;
  stopped_ = true;
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  // The thread may be asleep in Take, on the buffer's condition variable, where notifying cv would
  // not reach it.
  s.buffer.Wake();

  bool finished;
  {
    std::unique_lock lock(s.mu);
    finished = s.cv.wait_for(lock, bound, [&] { return s.finished; });
    // Set under the same lock as the check, so the thread cannot finish between the two unnoticed.
    if (!finished) s.abandon = true;
  }
  s.cv.notify_all();
  s.buffer.Wake();
  if (finished) thread_.join();

  const uint64_t notWritten = s.buffer.Counts().waiting;
  s.options.report("log store stopped: " + std::to_string(notWritten) + " documents not written");
  return notWritten;
}

}  // namespace database::mdb
