// Replies made while a store change runs wait in a capture until the
// change's transaction commits: a change that is tried again or rolled back
// sends nothing, and with the durable queue the replies and the update's
// handled mark are written in the change's own transaction.
//
// The flow, all of it through explicit parameters: every task an update
// starts gets an UpdateScope of its own from the wrapper that spawns it
// (BotParts::Spawn in runtime/bot.cpp: the update's ticket, its id, the bot's
// ReplyJournal), and the task's MsgContext and DatabaseContext point to it.
// The store's locked change takes the scope as an argument and opens a
// ReplyCapture in it around the change; the reply operations of the context
// find the capture through the same scope and add to it instead of queueing.
// The store asks the journal to Admit the captured replies, writes the rows it
// gets with the change, and hands them back through Committed after the
// commit, Abandon when the transaction did not commit, or InDoubt when the
// commit's answer was lost and its outcome cannot be told yet. A change run
// with no scope (the passive pass) captures nothing: its replies go to the
// journal as any reply outside a change does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessera/api/json.h"
#include "tessera/durability/reply_store.h"
#include "tessera/shaping/merge.h"

namespace tessera {
// intake/inflight.h: a scope only carries its update's ticket, for the tasks
// it spawns and the holds its replies take; the journal never looks at it.
struct UpdateTicket;
}  // namespace tessera

namespace tessera::send {

class UpdateScope;

// One reply as a command made it.
struct Reply {
  int64_t chat = 0;
  std::string method;
  JsonMap params;
  int64_t updateId = 0;
  // The player it answers (named when merged in a group). Not stored: a reply
  // read back from the store goes out unmerged in a group.
  ReplyAuthor author;
  // Its update's handled mark was written by this run already (see
  // UpdateScope::Claimed): stored whatever the mark says.
  bool claimed = false;
};

// What a player is told instead when the reply store is past its bound and
// the command is refused before it has any effect.
inline constexpr const char* kRepliesRefusedText = "Бот перегружен, попробуй через минуту.";

// The bot's side of a captured change: its outgoing queue.
class ReplyJournal {
 public:
  virtual ~ReplyJournal() = default;
  // Whether replies and handled marks are stored (false with REPLY_QUEUE=memory).
  virtual bool Durable() const = 0;
  // Takes places in the store for the replies, all or none. With a durable
  // queue, rows receives their store rows (ids still 0), in order; otherwise
  // nothing. An error (a line and a counter) when the store is past its
  // bound: the change is then refused before it has any effect, and its
  // message is what the player is told.
  virtual utils::Status Admit(std::vector<Reply>& replies, std::vector<StoredReply>& rows) = 0;
  // The transaction committed: rows carry their ids (empty when not durable).
  // from is the scope the change ran in: a reply handed on unstored holds its
  // update through it.
  virtual void Committed(std::vector<Reply> replies, std::vector<StoredReply> rows, const UpdateScope* from) = 0;
  // The transaction did not commit: the places taken by Admit are given back.
  virtual void Abandon(const std::vector<Reply>& replies) = 0;
  // Whether the transaction (txid, the database's id of it) committed is not
  // known yet: if it did, its replies are stored, and the journal sends them
  // once the store can tell.
  virtual void InDoubt(const std::string& txid, const std::vector<Reply>& replies) = 0;
};

class ReplyCapture;

// One task of an update: made by the wrapper that runs the task and alive
// while it runs, reached by the task's MsgContext and DatabaseContext. A
// default-made one is of no update: its changes capture nothing. Used by one
// task's thread at a time, so it needs no lock.
class UpdateScope {
 public:
  UpdateScope() = default;
  // ticket may be null (no taken update: tests); journal null makes the
  // scope's changes capture nothing, as on the dispatcher's own thread.
  UpdateScope(std::shared_ptr<UpdateTicket> ticket, int64_t updateId, ReplyJournal* journal)
      : ticket_(std::move(ticket)), updateId_(updateId), journal_(journal) {}
  UpdateScope(int64_t updateId, ReplyJournal* journal) : UpdateScope(nullptr, updateId, journal) {}
  UpdateScope(const UpdateScope&) = delete;
  UpdateScope& operator=(const UpdateScope&) = delete;

  // Null outside a taken update.
  const std::shared_ptr<UpdateTicket>& Ticket() const { return ticket_; }
  int64_t UpdateId() const { return updateId_; }
  ReplyJournal* Journal() const { return journal_; }
  // Whether a change of this scope's update has committed its handled mark
  // (the update's claim): a later change of the same update does not claim
  // it again, and its later replies are stored under that claim.
  bool Claimed() const { return claimed_; }
  void SetClaimed() { claimed_ = updateId_ != 0; }
  // The capture open in this scope that has a journal, null when none:
  // replies are then queued as usual.
  ReplyCapture* Capture() const;

 private:
  friend class ReplyCapture;
  std::shared_ptr<UpdateTicket> ticket_;
  int64_t updateId_ = 0;
  ReplyJournal* journal_ = nullptr;
  bool claimed_ = false;
  ReplyCapture* capture_ = nullptr;  // the innermost open one
};

class ReplyCapture {
 public:
  // Opens in scope, for its update and journal, until it ends; with a null
  // scope (a change outside any update) it captures nothing.
  explicit ReplyCapture(UpdateScope* scope);
  // Replies still held are dropped; the capture it opened over is open again.
  ~ReplyCapture();
  ReplyCapture(const ReplyCapture&) = delete;
  ReplyCapture& operator=(const ReplyCapture&) = delete;

  void Add(Reply reply) { replies_.push_back(std::move(reply)); }
  ReplyJournal* Journal() const { return journal_; }
  int64_t UpdateId() const { return updateId_; }
  std::vector<Reply> Take() { return std::move(replies_); }

 private:
  UpdateScope* scope_;
  ReplyCapture* previous_;
  ReplyJournal* journal_;
  int64_t updateId_;
  std::vector<Reply> replies_;
};

}  // namespace tessera::send
