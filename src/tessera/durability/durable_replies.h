// The durable side of the outgoing queue: every reply is stored before its
// update counts as finished, handed to the sending queue with its store id,
// and removed from the store once the Bot API has taken or refused it.
//
// Data flow: a reply comes either from a store change (Admit, then Committed
// once its transaction holds it, see reply_capture.h) or from anything else
// (Queue: stored by the writer thread in a batch, many replies in one
// statement within kReplyBatchWindow). Either way the sending queue gets it
// through `deliver` only once it is stored; the sending queue reports each
// outcome through Settled, and the writer removes those replies in batches.
// The writer also renews this instance's lease, takes over the replies of
// instances that died, and removes handled marks older than a day.
//
// With no store (REPLY_QUEUE=memory) replies go to the sending queue at once
// and nothing survives the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessera/durability/reply_capture.h"
#include "tessera/durability/reply_store.h"
#include "tessera/ops/logger.h"
#include "tessera/ops/metrics.h"

namespace tessera::send {

// Replies and marks gather this long before one statement stores them all,
// or until kReplyBatchMax of them wait.
inline constexpr std::chrono::milliseconds kReplyBatchWindow{3};
inline constexpr size_t kReplyBatchMax = 500;
// After a failed write the writer tries again this much later; what waits
// keeps waiting (and its updates unfinished) meanwhile.
inline constexpr std::chrono::milliseconds kReplyStoreRetry{1000};
// Handled marks are pruned this often.
inline constexpr std::chrono::minutes kHandledPruneEvery{10};
// A stored reply is sent again after 5xx or no connection for at most this
// long (the Bot API's lifetime of an update) instead of the usual budget.
inline constexpr std::chrono::hours kStoredReplyRetryBudget{24};
// Replies read back from the store at a time (start-up, take-over).
inline constexpr size_t kReplyReadPage = 500;

struct DurableLimits {
  size_t chatLimit = 100;      // TG_CHAT_QUEUE: replies waiting for one chat
  size_t totalLimit = 100000;  // REPLY_QUEUE_LIMIT: replies waiting in all
};

struct DurableStats {
  uint64_t stored = 0;    // replies written to the store
  uint64_t refused = 0;   // replies refused by a full chat queue or a full queue
  uint64_t replayed = 0;  // replies an earlier process (or a dead instance) left, sent by this one
  uint64_t storeErrors = 0;
  size_t depth = 0;                    // replies waiting, of every instance (as last read)
  std::chrono::milliseconds oldest{};  // the wait of the oldest of them
};

class DurableReplies final : public ReplyJournal {
 public:
  // Hands a stored reply to the sending queue: its store id (0 without a
  // store) and what keeps its update unfinished until the reply is handed on.
  using Deliver = std::function<void(const Reply& reply, int64_t storeId)>;

  // store may be null: the in-memory mode. owner names this instance.
  DurableReplies(ReplyStore* store, std::string owner, DurableLimits limits, Logger& logger, Deliver deliver);
  ~DurableReplies() override;
  DurableReplies(const DurableReplies&) = delete;
  DurableReplies& operator=(const DurableReplies&) = delete;

  // Takes the lease, sends first what earlier processes left (in order), and
  // starts the writer. An error when the store cannot be reached.
  utils::Status Start();
  // Writes what waits (replies, marks, sent marks), stops the writer and ends
  // the lease, so that another instance may take the rest at once.
  void Stop();

  // A reply made outside a store change. keep is released once the reply is
  // stored (or refused); with no store, it goes to the sending queue as it is.
  void Queue(Reply reply, std::shared_ptr<void> keep);
  // The update is done: its mark is written with the next batch, then keep is released.
  void MarkHandled(int64_t updateId, std::shared_ptr<void> keep);
  // The handled ones among updateIds (none without a store, or on an error,
  // which is logged: an update is then rather run again than lost).
  std::vector<int64_t> Handled(const std::vector<int64_t>& updateIds);

  // The sending queue is done with a reply (accepted or refused for good).
  void Settled(int64_t chat, int64_t storeId);

  // ReplyJournal
  bool Durable() const override { return store_ != nullptr; }
  std::vector<StoredReply> Admit(std::vector<Reply>& replies) override;
  void Committed(std::vector<Reply> replies, std::vector<StoredReply> rows) override;
  void Abandon(const std::vector<Reply>& replies) override;

  const std::string& Owner() const { return owner_; }
  DurableStats Stats() const;
  // The durable queue's numbers (nothing with no store); the journal must
  // outlive the registry's scrapes.
  void RegisterMetrics(MetricsRegistry& registry) const;
  // One pass of the writer's periodic work (lease, take-over, pruning, the
  // queue's depth), for tests.
  void TickOnce();

 private:
  struct Pending {
    Reply reply;
    StoredReply row;
    std::shared_ptr<void> keep;
  };
  // Takes a place for a reply to chat; false (and a line) when it does not fit. With mu_ held.
  bool ReserveLocked(int64_t chat, size_t n);
  void ReleaseLocked(int64_t chat, size_t n);
  StoredReply RowOf(const Reply& reply) const;
  void WriterLoop();
  // Writes one batch; false when the store failed.
  bool WriteBatch(std::vector<Pending>& replies, std::vector<std::pair<int64_t, std::shared_ptr<void>>>& marks);
  // Hands stored rows that this process has not handed on yet.
  void DeliverStored(const std::vector<StoredReply>& rows, bool replayed);

  ReplyStore* const store_;
  const std::string owner_;
  const DurableLimits limits_;
  Logger& logger_;
  const Deliver deliver_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Pending> replies_;                                  // guarded by mu_: to be stored
  std::vector<std::pair<int64_t, std::shared_ptr<void>>> marks_;  // guarded by mu_: handled marks to be written
  std::vector<int64_t> settled_;                                  // guarded by mu_: store ids to be removed
  std::map<int64_t, size_t> waiting_;                             // guarded by mu_: per chat, admitted and not settled
  size_t total_ = 0;                                              // guarded by mu_
  std::set<int64_t> handedOn_;                         // guarded by mu_: store ids given to the sending queue
  DurableStats stats_;                                 // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::chrono::steady_clock::time_point nextTick_{};   // the writer's own
  std::chrono::steady_clock::time_point nextPrune_{};  // the writer's own
  std::thread writer_;
};

// A name for this instance: REPLY_OWNER when set, else the host's name and the
// working directory, so that a process started again in the same place
// resumes its own replies at once. Instances that share a directory on one
// host need REPLY_OWNER.
std::string ReplyOwnerName(const std::string& configured);

}  // namespace tessera::send
