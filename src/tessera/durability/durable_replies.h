// The durable side of the outgoing queue: every reply is stored before its
// update counts as finished, handed to the sending queue with its store id,
// and removed from the store once the Bot API has taken or refused it.
//
// Data flow: a reply comes either from a store change (Admit, then Committed
// once its transaction holds it, see reply_capture.h) or from anything else
// (Queue: stored by a group commit on the queuing tasks' own threads: the
// task that finds no write running writes everything waiting, its own reply
// and those that joined while the last write ran, in one statement; a write
// that fails is left to the writer thread, which tries it again, and so is a
// stream of replies longer than a few statements). Either way
// the sending queue gets it
// through `deliver` only once it is stored; the sending queue reports each
// outcome through Settled, and those replies are removed in batches, with the
// next check before a send (CheckSend) or by the writer, whichever comes first;
// a check also removes those whose removal the writer has in flight, so that
// a chat's next reply never waits for it.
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
#include <deque>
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
#include "tessera/durability/sent_marks.h"
#include "tessera/ops/logger.h"
#include "tessera/ops/metrics.h"

namespace tessera::send {

// One statement stores at most this many replies (the rest go in the next),
// and the writer removes sent replies at once when this many wait.
inline constexpr size_t kReplyBatchMax = 500;
// After a failed write the writer tries again this much later; what waits
// keeps waiting (and its updates unfinished) meanwhile.
inline constexpr std::chrono::milliseconds kReplyStoreRetry{1000};
// Handled marks are pruned this often.
inline constexpr std::chrono::minutes kHandledPruneEvery{10};
// A stored reply is sent again after 5xx or no connection for at most this
// long (the Bot API's lifetime of an update) instead of the usual budget.
inline constexpr std::chrono::hours kStoredReplyRetryBudget{24};
// A stored reply goes out only while this instance's lease lasts at least this
// much more: another instance takes it over only once the lease has run out,
// so a call sent under the lease is done before then.
inline constexpr std::chrono::milliseconds kSendLeaseMargin{5000};
// A sent mark the store has not confirmed this long after the answer goes to
// the local journal too (when there is one): a statement that waits out an
// outage may take PSQL_TIMEOUT_MS and PSQL_FAILOVER_WAIT before it fails.
inline constexpr std::chrono::milliseconds kSentMarkJournalAfter{250};
// Once the sending queue's checks remove the sent replies (the first check
// on), the writer removes those that waited this long without a check.
inline constexpr std::chrono::milliseconds kSentRemovalFallback{20};
// Replies read back from the store at a time (start-up, take-over).
inline constexpr size_t kReplyReadPage = 500;

struct DurableLimits {
  // Replies of the store held in this process's memory for sending, in all.
  // A reply past it (or past its chat's queue, TG_CHAT_QUEUE in messages)
  // waits in the store and is read back in its chat's order once there is room.
  size_t memoryLimit = 100000;
  // REPLY_QUEUE_LIMIT: this instance's replies in the store. Past it a
  // command is refused before it has any effect, and the player is told so.
  size_t storeLimit = 100000;
};

struct DurableStats {
  uint64_t stored = 0;    // replies written to the store
  uint64_t refused = 0;   // commands refused because the store was past its bound
  uint64_t replayed = 0;  // replies an earlier process (or a dead instance) left, sent by this one
  uint64_t storeErrors = 0;
  uint64_t lostClaims = 0;             // replies not stored: another delivery of their update was handled first
  uint64_t fenced = 0;                 // replies left unsent here because another instance took them over
  uint64_t recovered = 0;              // replies of a commit in doubt found stored later, and sent
  size_t parked = 0;                   // chats whose replies wait in the store for room in memory
  size_t depth = 0;                    // replies waiting, of every instance (as last read)
  std::chrono::milliseconds oldest{};  // the wait of the oldest of them
};

class DurableReplies final : public ReplyJournal {
 public:
  // Hands a stored reply to the sending queue: its store id (0 without a
  // store). False when the sending queue has no room for it (then the reply
  // stays stored and is handed on again later). from is the update's scope
  // when the call comes from one of its tasks (null on the writer's thread):
  // a reply handed on unstored holds its update through it.
  using Deliver = std::function<bool(const Reply& reply, int64_t storeId, const UpdateScope* from)>;

  // store may be null: the in-memory mode. owner names this instance.
  DurableReplies(ReplyStore* store, std::string owner, DurableLimits limits, Logger& logger, Deliver deliver);
  ~DurableReplies() override;
  DurableReplies(const DurableReplies&) = delete;
  DurableReplies& operator=(const DurableReplies&) = delete;

  // Keeps the sent marks the store cannot take in marks (before Start): its
  // ids are removed from the store at Start, before anything stored is sent
  // or taken over, and again whenever the store answers after an outage.
  void UseSentMarkJournal(std::unique_ptr<SentMarkJournal> marks);

  // Asked at each pass of the writer (every kReplyLeaseRenewal) whether this
  // process still holds its owner's lock (taking it again when its session
  // dropped, as a PostgreSQL restart frees it); false: another live process
  // holds it. Then this one logs one line and sends no stored reply any more
  // (each is fenced as if taken over). Set before Start.
  using OwnerCheck = std::function<utils::Result<bool>()>;
  void UseOwnerCheck(OwnerCheck check) { ownerCheck_ = std::move(check); }

  // Writes the sent marks a journal kept, takes the lease, sends first what earlier processes left (in order), and
  // starts the writer. An error when the store cannot be reached.
  utils::Status Start();
  // Writes what waits (replies, sent marks), stops the writer and ends the
  // lease, so that another instance may take the rest at once.
  void Stop();

  // A reply made outside a store change. keep is released once the reply is
  // stored (or refused); with no store, it goes to the sending queue as it is.
  // When no write runs, the caller writes everything waiting itself (one
  // statement for all that joined), and what came meanwhile, for a few
  // statements more; while one runs, the reply joins the next and the call
  // returns at once (keep is released once it is stored). A failed write is
  // left to the writer thread (keep stays held until it has stored the
  // reply), and so is a reply queued before Start or after Stop, or while
  // the writer goes on with a stream of replies too long for one task.
  // from: the scope of the task that made it (null outside one).
  void Queue(Reply reply, std::shared_ptr<void> keep, const UpdateScope* from);
  // The handled ones among updateIds (none without a store, or on an error,
  // which is logged: an update is then rather run again than lost).
  std::vector<int64_t> Handled(const std::vector<int64_t>& updateIds);

  // The sending queue is done with a reply (accepted or refused for good).
  // It is removed with the next CheckSend (the sending queue runs one after
  // each end once it checks at all), or by the writer: at once before the
  // first check, else when no check has come within kSentRemovalFallback.
  void Settled(int64_t chat, int64_t storeId);
  // Just before stored replies go out (on a sending thread): whether each may
  // (see ReplyStore::CheckSend). An error is logged (at most every 10 s).
  utils::Result<std::vector<std::pair<int64_t, SendVerdict>>> CheckSend(const std::vector<int64_t>& ids);
  // The sending queue left a reply that another instance took over.
  void Fenced(int64_t chat, int64_t storeId);

  // ReplyJournal
  bool Durable() const override { return store_ != nullptr; }
  utils::Status Admit(std::vector<Reply>& replies, std::vector<StoredReply>& rows) override;
  void Committed(std::vector<Reply> replies, std::vector<StoredReply> rows, const UpdateScope* from) override;
  void Abandon(const std::vector<Reply>& replies) override;
  void InDoubt(const std::string& txid, const std::vector<Reply>& replies) override;

  // Replies of Queue waiting for a write that has not started yet.
  size_t Waiting() const;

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
    uint64_t seq = 0;  // its place in the order of Queue
  };
  StoredReply RowOf(const Reply& reply) const;
  // Whether n more replies fit into the store's bound; with mu_ held.
  bool StoreHasRoomLocked(size_t n) const;
  // Counts a refused command of update and logs it (rate-limited); with mu_ held.
  void RefuseLocked(int64_t updateId, size_t replies);
  // The player's one reply about a refused command, sent without the store.
  void TellRefused(const Reply& about, const UpdateScope* from);
  void WriterLoop();
  // Writes one batch; false when the store failed.
  bool WriteBatch(std::vector<Pending>& replies);
  // Takes the write (writing_) and writes the replies at the front of
  // replies_, with mu_ released while it runs; a failed batch goes back to
  // the front and is left to the writer. With mu_ held and writing_ clear.
  void WriteWaitingLocked(std::unique_lock<std::mutex>& lock);
  // Hands one stored reply to the sending queue unless its chat's replies
  // wait in the store (parked) or there is no room; then the chat is parked.
  // loading: the chat whose parked replies are being read back. With
  // deliverMu_ held, mu_ not. False when the reply was not handed on.
  bool HandOne(const Reply& reply, int64_t id, int64_t loading);
  // The reply a stored row holds; false for a row whose parameters do not
  // read, which is logged and removed from the store.
  bool ReadStored(const StoredReply& row, Reply& reply);
  // Hands stored rows that this process has not handed on yet.
  void DeliverStored(const std::vector<StoredReply>& rows, bool replayed);
  // Reads back the replies of parked chats that have room again (the writer).
  void LoadParked();
  // Journals the sent marks waiting longer than kSentMarkJournalAfter.
  void KeeperLoop();
  // The store took these sent marks: they no longer wait; with mu_ held.
  void ConfirmedLocked(const std::vector<int64_t>& ids);
  // Keeps sent marks the store did not take in the journal (any thread).
  void JournalMarks(const std::vector<int64_t>& ids);
  // Removes the journal's ids from the store, each with the owner that sent
  // it, and from the journal once the store confirmed. False on an error.
  bool ReplayJournal();
  // Asks the store about the transactions in doubt; sends what those that
  // committed stored (the writer).
  void ResolveInDoubt();

  ReplyStore* const store_;
  const std::string owner_;
  const DurableLimits limits_;
  Logger& logger_;
  const Deliver deliver_;
  // Set before Start; thread-safe itself.
  std::unique_ptr<SentMarkJournal> marks_;
  OwnerCheck ownerCheck_;  // set before Start; called by the writer only

  // Held across a chat's check, its hand-over and its parking, so that a
  // chat's replies reach the sending queue in their order. Taken before mu_
  // and before the sending queue's lock; never while holding either.
  std::mutex deliverMu_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;  // a write of replies_ ended
  std::deque<Pending> replies_;      // guarded by mu_: to be stored, in the order of Queue
  uint64_t nextSeq_ = 1;             // guarded by mu_
  uint64_t resolvedSeq_ = 0;         // guarded by mu_: every reply up to it was taken by a write that ended
  bool writing_ = false;             // guarded by mu_: a write of replies runs (at most one at a time)
  size_t inWrite_ = 0;               // guarded by mu_: replies that write holds
  bool writeFailed_ = false;         // guarded by mu_: the last write failed; the writer tries again
  bool writerWrites_ = false;        // guarded by mu_: replies_ waits for the writer (a failure, or no Start yet)
  std::chrono::steady_clock::time_point retryAt_{};       // guarded by mu_: the writer's next try after a failure
  bool started_ = false;                                  // guarded by mu_: Start has handed on what was stored
  std::vector<int64_t> settled_;                          // guarded by mu_: store ids to be removed
  std::chrono::steady_clock::time_point settledSince_{};  // guarded by mu_: when settled_ stopped being empty
  std::chrono::steady_clock::time_point writerWakeAt_{};  // guarded by mu_: when the writer's wait ends at the latest
  bool writerRecheck_ = false;                            // guarded by mu_: the writer is to work out its wait again
  bool checksRemove_ = false;  // guarded by mu_: the sending queue's checks remove what settles (after the first)
  // Store ids whose removal the writer runs or tries again: a check removes
  // them too (ahead of the writer), and none of them holds back its chat.
  std::vector<int64_t> removing_;  // guarded by mu_
  // Store ids in the sending queue, or settled and not yet removed: never
  // handed on again.
  std::set<int64_t> handedOn_;        // guarded by mu_
  size_t inMemory_ = 0;               // guarded by mu_: handed on and not settled
  std::map<int64_t, size_t> inChat_;  // guarded by mu_: the same per chat
  size_t stored_ = 0;                 // guarded by mu_: this instance's replies in the store
  size_t reserved_ = 0;               // guarded by mu_: admitted replies whose change has not committed yet
  // Chats whose replies wait in the store, with a count of the replies that
  // came for them since (what tells a read-back that it may have missed one).
  std::map<int64_t, uint64_t> parked_;  // guarded by mu_
  std::set<int64_t> loadWanted_;        // guarded by mu_: parked chats that have room again
  std::vector<std::string> inDoubt_;    // guarded by mu_: transactions whose commit is not known yet
  bool memoryFull_ = false;             // guarded by mu_: a chat was parked for want of memory
  // Updates refused for a full store, and whether the player has been told.
  // Updates whose claim a write of Queue's replies won: a later reply of one
  // of them is stored under that claim (a command's replies may come in
  // several writes). The oldest are forgotten past a bound.
  std::set<int64_t> claimedUpdates_;                         // guarded by mu_
  std::deque<int64_t> claimedOrder_;                         // guarded by mu_: the same, oldest first
  std::map<int64_t, bool> refusedUpdates_;                   // guarded by mu_
  std::deque<int64_t> refusedOrder_;                         // guarded by mu_: the same, oldest first (bounded)
  std::chrono::steady_clock::time_point lastRefusalLine_{};  // guarded by mu_
  uint64_t refusalsUnlogged_ = 0;                            // guarded by mu_
  std::chrono::steady_clock::time_point lastCheckLine_{};    // guarded by mu_
  std::chrono::steady_clock::time_point lastJournalLine_{};  // guarded by mu_
  // Sent marks not yet confirmed by the store nor journaled, with when the answer came.
  std::map<int64_t, std::chrono::steady_clock::time_point> unmarked_;  // guarded by mu_
  std::condition_variable keeperWake_;
  bool keeperStop_ = false;                            // guarded by mu_: set once the writer has ended
  DurableStats stats_;                                 // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  bool ownerLost_ = false;                             // guarded by mu_: another live process holds the owner lock
  std::chrono::steady_clock::time_point nextTick_{};   // the writer's own
  std::chrono::steady_clock::time_point nextPrune_{};  // the writer's own
  std::thread writer_;
  std::thread keeper_;  // with a journal only
};

// A name for this instance: REPLY_OWNER when set, else the host's name and the
// working directory, so that a process started again in the same place
// resumes its own replies at once. Instances that share a directory on one
// host need REPLY_OWNER.
std::string ReplyOwnerName(const std::string& configured);

}  // namespace tessera::send
