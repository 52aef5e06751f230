// The durable outgoing queue's storage: every reply waits here from the
// moment its update counts as finished until the Bot API has accepted or
// refused it, and the marks of the updates whose effects and replies are
// stored, so that a redelivered update is not run again.
//
// The framework knows this interface only; the PostgreSQL store implements it
// (database/psql/reply_store.h), and MemoryReplyStore
// (tests/support/memory_reply_store.h) implements it in memory for tests.
// REPLY_QUEUE=memory uses no store at all (DurableReplies with a null store).
//
// Order: replies get increasing ids as they are stored; a chat's replies go
// out in id order. Ownership: each reply belongs to the instance that stored
// it (its owner); an owner keeps its replies while it renews its lease, and
// any other instance takes them over once the lease has run out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessera/delivery/send_verdict.h"
#include "utils/error.h"

namespace tessera::send {

// One waiting reply.
struct StoredReply {
  int64_t id = 0;        // the store's id, its place in its chat's order (0 before it is stored)
  int64_t chat = 0;      // chat_id of the call
  std::string method;    // "sendMessage", "sendPhoto"
  std::string params;    // the call's parameters as compact JSON text (text or photo and caption, parse mode)
  int64_t updateId = 0;  // the update it answers; 0 for none
  std::string owner;     // the instance that sends it
  // Not stored: its update's handled mark was written by this run already
  // (with the change that made an earlier reply), so it is stored whatever
  // the mark says.
  bool claimed = false;
};

struct ReplyStoreStats {
  size_t depth = 0;                    // replies waiting, of every owner
  std::chrono::milliseconds oldest{};  // how long the oldest of them has waited (0 with none)
};

// How long an instance's lease lasts after each renewal, and how often it is
// renewed: an instance that died leaves its replies for about kReplyLease.
inline constexpr std::chrono::milliseconds kReplyLease{15000};
inline constexpr std::chrono::milliseconds kReplyLeaseRenewal{5000};
// The Bot API keeps an update for at most 24 hours; a handled mark is not
// needed longer.
inline constexpr std::chrono::hours kHandledMarkAge{24};

class ReplyStore {
 public:
  virtual ~ReplyStore() = default;

  // Writes the handled marks of updateIds and stores the replies in one
  // statement, in order, setting their ids. The marks are the updates'
  // claims: a reply of one of those updates whose mark was there already
  // (another delivery of it was handled first) is not stored and keeps id 0,
  // unless it is `claimed`. All or none.
  virtual utils::Status Append(std::vector<StoredReply>& replies, const std::vector<int64_t>& updateIds = {}) = 0;
  // Marks the replies as done (the Bot API accepted them): they are removed.
  // Only owner's: a reply another instance took over stays its.
  virtual utils::Status MarkSent(const std::vector<int64_t>& ids, const std::string& owner) = 0;
  // The Bot API refused the reply for good: it is removed too, as a refused
  // reply is logged and forgotten.
  virtual utils::Status MarkFailed(int64_t id) = 0;

  // Starts or renews owner's lease for `lease` from now.
  virtual utils::Status RenewLease(const std::string& owner, std::chrono::milliseconds lease) = 0;
  // Ends owner's lease at once (an orderly stop that leaves replies for others).
  virtual utils::Status EndLease(const std::string& owner) = 0;
  // Makes owner the owner of every reply whose owner's lease has run out (or
  // who never had one); the replies taken over, in id order.
  virtual utils::Result<std::vector<StoredReply>> TakeOver(const std::string& owner) = 0;
  // Up to limit of owner's replies with ids above afterId, in id order, that
  // may go out now: none of them waits behind an earlier reply of its chat
  // that belongs to another owner.
  virtual utils::Result<std::vector<StoredReply>> Next(const std::string& owner, int64_t afterId, size_t limit) = 0;
  // Up to limit of owner's replies to chat with ids above afterId, in id order.
  virtual utils::Result<std::vector<StoredReply>> NextOfChat(const std::string& owner, int64_t chat, int64_t afterId,
                                                             size_t limit) = 0;
  // The verdict on each of ids (owner's replies about to be sent): kSend only
  // while owner's lease lasts at least margin more, so that no other
  // instance can take the reply over while the call is out. First, in the
  // same statement, the owner's replies of sent are removed (as MarkSent
  // does), so that a chat's sent mark is durable before its next call goes
  // out: one whose removal another statement runs is waited for (both lock
  // the rows in id order), and none of sent holds back a reply of ids.
  virtual utils::Result<std::vector<std::pair<int64_t, SendVerdict>>> CheckSend(const std::string& owner,
                                                                                const std::vector<int64_t>& ids,
                                                                                std::chrono::milliseconds margin,
                                                                                const std::vector<int64_t>& sent) = 0;
  // The replies owner stored in transaction txid (the database's id of it),
  // once its outcome is known: none when it did not commit; nullopt while
  // that cannot be told yet.
  virtual utils::Result<std::optional<std::vector<StoredReply>>> RepliesOfTransaction(const std::string& owner,
                                                                                      const std::string& txid) = 0;
  // How many replies owner has stored.
  virtual utils::Result<size_t> CountOwned(const std::string& owner) = 0;

  virtual utils::Result<ReplyStoreStats> Stats() = 0;

  // The handled marks: an update whose effects and replies are stored.
  virtual utils::Status MarkHandled(const std::vector<int64_t>& updateIds) = 0;
  // Those of updateIds that carry a mark.
  virtual utils::Result<std::vector<int64_t>> Handled(const std::vector<int64_t>& updateIds) = 0;
  // Removes the marks set more than age ago; how many went.
  virtual utils::Result<size_t> PruneHandled(std::chrono::milliseconds age) = 0;
};

}  // namespace tessera::send
