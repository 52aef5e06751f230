// Replies made while a store change runs wait in a capture until the
// change's transaction commits: a change that is tried again or rolled back
// sends nothing, and with the durable queue the replies and the update's
// handled mark are written in the change's own transaction.
//
// The flow: every task an update starts runs inside an UpdateScope (its id
// and the bot's ReplyJournal; BotParts::Spawn in runtime/bot.cpp); the
// store's locked change opens a ReplyCapture around the change; the bot's
// reply operations see the capture and add to it instead of queueing; the
// store asks the journal to Admit the captured replies, writes the rows it
// gets with the change, and hands them back through Committed after the
// commit, Abandon when the transaction did not commit, or InDoubt when the
// commit's answer was lost and its outcome cannot be told yet. A change run
// outside any scope (the passive pass) captures nothing: its replies go to the
// journal as any reply outside a change does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessera/api/json.h"
#include "tessera/durability/reply_store.h"
#include "tessera/shaping/merge.h"

namespace tessera::send {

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
  virtual void Committed(std::vector<Reply> replies, std::vector<StoredReply> rows) = 0;
  // The transaction did not commit: the places taken by Admit are given back.
  virtual void Abandon(const std::vector<Reply>& replies) = 0;
  // Whether the transaction (txid, the database's id of it) committed is not
  // known yet: if it did, its replies are stored, and the journal sends them
  // once the store can tell.
  virtual void InDoubt(const std::string& txid, const std::vector<Reply>& replies) = 0;
};

// The update whose command runs on this thread while it lives.
class UpdateScope {
 public:
  UpdateScope(int64_t updateId, ReplyJournal* journal);
  ~UpdateScope();
  UpdateScope(const UpdateScope&) = delete;
  UpdateScope& operator=(const UpdateScope&) = delete;

  // 0 and null outside a scope.
  static int64_t CurrentUpdate();
  static ReplyJournal* CurrentJournal();
  // Whether a change of this scope's update has committed its handled mark
  // (the update's claim): a later change of the same update does not claim
  // it again, and its later replies are stored under that claim.
  static bool Claimed();
  static void SetClaimed();

 private:
  int64_t previousUpdate_;
  ReplyJournal* previousJournal_;
  bool previousClaimed_;
};

class ReplyCapture {
 public:
  // Becomes this thread's capture, for the update and journal of its scope.
  ReplyCapture();
  // Replies still held are dropped.
  ~ReplyCapture();
  ReplyCapture(const ReplyCapture&) = delete;
  ReplyCapture& operator=(const ReplyCapture&) = delete;

  // This thread's capture that has a journal, null when none: replies are then queued as usual.
  static ReplyCapture* Current();

  void Add(Reply reply) { replies_.push_back(std::move(reply)); }
  ReplyJournal* Journal() const { return journal_; }
  int64_t UpdateId() const { return updateId_; }
  std::vector<Reply> Take() { return std::move(replies_); }

 private:
  ReplyCapture* previous_;
  ReplyJournal* journal_;
  int64_t updateId_;
  std::vector<Reply> replies_;
};

}  // namespace tessera::send
