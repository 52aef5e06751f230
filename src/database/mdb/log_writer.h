// The log store's background writer: one thread with its own MongoDB client
// takes documents out of the buffer in batches and stores them with one
// unordered insert_many per collection. While MongoDB is down or silent the
// documents wait in the buffer and the writer retries with a capped backoff,
// saying so on standard output (never through a logger, never into the buffer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "database/mdb/log_buffer.h"

namespace database {
class MongoPool;
}

namespace database::mdb {

// A batch is sent when this many documents wait, or this long after the
// first of them arrived: a busy bot makes a few inserts a second.
inline constexpr size_t kLogBatchDocuments = 1000;
inline constexpr size_t kLogBatchBytes = 4u * 1024 * 1024;  // well under the 48 MB message limit
inline constexpr std::chrono::milliseconds kLogBatchDelay{250};

// The wait after failed attempts: 100 ms, 200 ms, 400 ms, ... up to 5 s.
inline constexpr std::chrono::milliseconds kLogRetryInitial{100};
inline constexpr std::chrono::milliseconds kLogRetryMax{5000};

// How often an outage that lasts is reported again.
inline constexpr std::chrono::milliseconds kLogOutageReportInterval{60000};

// How long a stop (and a fatal log line) waits for the buffer to be written.
inline constexpr std::chrono::milliseconds kLogStopFlush{3000};

// The wait before the next attempt after `failures` failed ones in a row
// (none after a success).
std::chrono::milliseconds LogRetryBackoff(int failures, std::chrono::milliseconds initial,
                                          std::chrono::milliseconds max);

struct LogWriterOptions {
  size_t batchDocuments = kLogBatchDocuments;
  size_t batchBytes = kLogBatchBytes;
  std::chrono::milliseconds batchDelay = kLogBatchDelay;
  std::chrono::milliseconds retryInitial = kLogRetryInitial;
  std::chrono::milliseconds retryMax = kLogRetryMax;
  std::chrono::milliseconds reportInterval = kLogOutageReportInterval;
  // Receives each state line without its line break; empty: standard output.
  std::function<void(const std::string& line)> report;
};

class LogWriter {
 public:
  // Starts the thread at once; it never waits for MongoDB before it has
  // documents to write.
  LogWriter(LogBuffer& buffer, std::shared_ptr<MongoPool> pool, std::string databaseName, LogWriterOptions options);
  // Stop(kLogStopFlush) unless stopped already.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Writes what waits for at most `bound`, then reports and returns how many
  // documents were not written ("log store stopped: N documents not
  // written"). Returns within `bound` (and moments) even when MongoDB never
  // answers: a writer caught in a driver call is left to finish it alone.
  uint64_t Stop(std::chrono::milliseconds bound);
  // After Stop: waits at most `bound` for a writer left in a driver call to
  // end and joins its thread; true once it has. Destroying the writer before
  // that leaves the thread to end by itself.
  bool WaitFinished(std::chrono::milliseconds bound);

  struct State;  // shared with the thread, which may outlive a Stop

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool stopped_ = false;
};

// A state line on standard output in one write(2).
void PrintLogStoreLine(const std::string& line);

}  // namespace database::mdb
