// The log store's one buffer: log documents wait here between the task that
// logs and the background writer. Bounded in documents and in bytes; when
// full, the oldest document makes room for the new one and is counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace database::mdb {

// Room for a few minutes of a busy bot: at 500 documents a second (log lines
// and received messages together) five minutes are 150,000 documents of some
// 200-400 bytes each. The one batch the writer holds comes on top.
inline constexpr size_t kLogBufferDocuments = 200000;
inline constexpr size_t kLogBufferBytes = 64u * 1024 * 1024;

// What Push does when the buffer is full: the oldest waiting document is
// dropped (and counted) so that the newest ones survive an outage.
enum class OverflowPolicy { kDropOldest };
inline constexpr OverflowPolicy kLogBufferOverflow = OverflowPolicy::kDropOldest;

// One document ready for the wire: its collection and its BSON bytes (with
// the client-made _id that makes a repeated insert harmless).
struct LogDocument {
  const char* collection = "";  // kConsoleLogCollection or kMessageLogCollection
  std::vector<uint8_t> bson;
};

struct LogBufferCounts {
  uint64_t pushed = 0;   // every document offered to Push
  uint64_t dropped = 0;  // dropped at Push (full, too large, discarding) or refused by the server
  uint64_t written = 0;  // confirmed stored by the server
  size_t waiting = 0;    // in the buffer, plus what the writer holds in its hands
};

class LogBuffer {
 public:
  LogBuffer(size_t maxDocuments = kLogBufferDocuments, size_t maxBytes = kLogBufferBytes);

  // Never blocks on anything but the buffer's own lock.
  void Push(LogDocument document);

  // Waits until `batchDocuments` documents are waiting, `delay` has passed
  // with at least one waiting, or Wake() is called; then moves up to
  // `batchDocuments` documents / `batchBytes` bytes (at least one document)
  // out of the buffer. They count as waiting until Settle() gives their fate.
  std::vector<LogDocument> Take(size_t batchDocuments, size_t batchBytes, std::chrono::milliseconds delay);
  // The writer's account of documents it took: `written` were stored,
  // `dropped` were refused for good; the others are still in its hands.
  void Settle(uint64_t written, uint64_t dropped);

  // On: every pushed document is dropped and counted (no database to write
  // to), and so is everything already waiting. Off: documents wait again.
  void SetDiscard(bool discard);

  // Wakes a waiting Take at once (a stop, a flush).
  void Wake();
  // Waits until nothing is waiting or `bound` has passed; true when empty.
  bool WaitEmpty(std::chrono::milliseconds bound);

  LogBufferCounts Counts() const;
  // Waiting documents in the buffer only (not those in the writer's hands).
  size_t Queued() const;

  // Changes the bounds (start-up and tests); the buffer is trimmed at once.
  void SetCapacity(size_t maxDocuments, size_t maxBytes);

 private:
  void TrimLocked();  // mu_ held

  mutable std::mutex mu_;
  std::condition_variable ready_;    // documents arrived or Wake()
  std::condition_variable settled_;  // waiting went down
  // All guarded by mu_.
  std::deque<LogDocument> queue_;
  size_t queueBytes_ = 0;
  size_t held_ = 0;  // documents taken and not yet settled
  size_t maxDocuments_;
  size_t maxBytes_;
  bool discard_ = false;
  bool woken_ = false;
  LogBufferCounts counts_;
};

}  // namespace database::mdb
