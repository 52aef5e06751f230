/*
 * Implements a mutex-guarded queue between many producers and one consumer, with exact accounting
 * of where documents are. A document enters through Push, moves from queue_ into the held_ count
 * when Take hands it out, and leaves that count when Settle reports its fate. Waiting therefore
 * means queue_ plus held_, and WaitEmpty needs both to be zero. Condition variables are notified
 * after the lock is released, so a woken thread does not at once block on it.
 */
#include "database/mdb/log_buffer.h"

#include <algorithm>
#include <utility>

namespace database::mdb {

LogBuffer::LogBuffer(size_t maxDocuments, size_t maxBytes)
    : maxDocuments_(std::max<size_t>(maxDocuments, 1)), maxBytes_(maxBytes) {}

void LogBuffer::Push(LogDocument document) {
  {
    std::lock_guard lock(mu_);
    ++counts_.pushed;
    if (discard_ || document.bson.size() > maxBytes_) {
      ++counts_.dropped;
      return;
    }
    // Added before trimming, since TrimLocked compares the total with the new document included. A
    // document larger than maxBytes_ was turned away above; otherwise trimming would empty the
    // whole queue for it.
    queueBytes_ += document.bson.size();
    queue_.push_back(std::move(document));
    TrimLocked();
  }
  ready_.notify_one();
}

void LogBuffer::TrimLocked() {
  while (!queue_.empty() && (queue_.size() > maxDocuments_ || queueBytes_ > maxBytes_)) {
    queueBytes_ -= queue_.front().bson.size();
    queue_.pop_front();
    ++counts_.dropped;
  }
}

std::vector<LogDocument> LogBuffer::Take(size_t batchDocuments, size_t batchBytes, std::chrono::milliseconds delay) {
  batchDocuments = std::max<size_t>(batchDocuments, 1);
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !queue_.empty() || woken_; });
  if (!woken_) {
    ready_.wait_for(lock, delay, [&] { return queue_.size() >= batchDocuments || woken_; });
  }
  // The flag stays set until a Take consumes it, so a Wake that arrives before Take starts waiting
  // is not lost. It can also make Take return an empty batch.
  woken_ = false;

  std::vector<LogDocument> batch;
  size_t bytes = 0;
  while (!queue_.empty() && batch.size() < batchDocuments) {
    const size_t size = queue_.front().bson.size();
    // The first document is exempt from the byte limit, so an oversized one still moves. With
    // batchBytes 100 and sizes 60, 50, the batch ends after the 60.
    if (!batch.empty() && bytes + size > batchBytes) break;
    bytes += size;
    queueBytes_ -= size;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  held_ += batch.size();
  return batch;
}

void LogBuffer::Settle(uint64_t written, uint64_t dropped) {
  {
    std::lock_guard lock(mu_);
    // Capped at held_, because an unsigned count would wrap if more were settled than taken.
    const uint64_t settled = std::min<uint64_t>(written + dropped, held_);
    held_ -= settled;
    counts_.written += written;
    counts_.dropped += dropped;
  }
  settled_.notify_all();
}

void LogBuffer::SetDiscard(bool discard) {
  {
    std::lock_guard lock(mu_);
    discard_ = discard;
    if (!discard) return;
    // Documents already taken stay in held_; their taker still has to settle them.
    counts_.dropped += queue_.size();
    queue_.clear();
    queueBytes_ = 0;
  }
  settled_.notify_all();
}

void LogBuffer::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  ready_.notify_all();
}

bool LogBuffer::WaitEmpty(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return settled_.wait_for(lock, bound, [&] { return queue_.empty() && held_ == 0; });
}

LogBufferCounts LogBuffer::Counts() const {
  std::lock_guard lock(mu_);
  LogBufferCounts counts = counts_;
  counts.waiting = queue_.size() + held_;
  return counts;
}

size_t LogBuffer::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void LogBuffer::SetCapacity(size_t maxDocuments, size_t maxBytes) {
  std::lock_guard lock(mu_);
  maxDocuments_ = std::max<size_t>(maxDocuments, 1);
  maxBytes_ = maxBytes;
  TrimLocked();
}

}  // namespace database::mdb
