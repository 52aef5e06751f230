// The durable outgoing queue and the handled marks in PostgreSQL: the bot's
// own tables bot_replies, bot_reply_owners and bot_handled_updates, created
// at start-up when missing (EnsureReplyTables). Every statement is a named
// constant, parameterised and prepared once per pooled connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/postgres.h"
#include "database/psql/exec.h"
#include "database/psql/statements.h"
#include "tessera/durability/reply_store.h"
#include "utils/error.h"

namespace database::psql {

// One statement of the bot's own schema and the relation it makes.
struct SchemaStatement {
  const char* relation;
  const char* sql;
};
// In order of creation; db/schema.sql holds the same statements.
extern const std::vector<SchemaStatement> kReplySchema;

// Creates those of the bot's tables and indexes that are missing. When the
// role may not create one, the error's message names the statement an
// operator must run.
utils::Status EnsureReplyTables(PostgresPool& pool);

// The session advisory lock key that a live instance holds for its reply
// owner name (FNV-1a of the name, so every build agrees): a second process
// asking for the same owner is refused while the first one's session lives,
// and may start at once when it has died.
int64_t ReplyOwnerLockKey(const std::string& owner);

class PgReplyStore final : public tessera::send::ReplyStore {
 public:
  // sendPool (may be null: pool) serves the check before each send, so that
  // sending never queues behind the commands for a connection.
  explicit PgReplyStore(std::shared_ptr<PostgresPool> pool, std::shared_ptr<PostgresPool> sendPool = nullptr);

  utils::Status Append(std::vector<tessera::send::StoredReply>& replies,
                       const std::vector<int64_t>& updateIds = {}) override;
  utils::Status MarkSent(const std::vector<int64_t>& ids, const std::string& owner) override;
  utils::Status MarkFailed(int64_t id) override;
  utils::Status RenewLease(const std::string& owner, std::chrono::milliseconds lease) override;
  utils::Status EndLease(const std::string& owner) override;
  utils::Result<std::vector<tessera::send::StoredReply>> TakeOver(const std::string& owner) override;
  utils::Result<std::vector<tessera::send::StoredReply>> Next(const std::string& owner, int64_t afterId,
                                                              size_t limit) override;
  utils::Result<std::vector<tessera::send::StoredReply>> NextOfChat(const std::string& owner, int64_t chat,
                                                                    int64_t afterId, size_t limit) override;
  utils::Result<size_t> CountOwned(const std::string& owner) override;
  utils::Result<std::optional<std::vector<tessera::send::StoredReply>>> RepliesOfTransaction(
      const std::string& owner, const std::string& txid) override;
  utils::Result<std::vector<std::pair<int64_t, tessera::send::SendVerdict>>> CheckSend(
      const std::string& owner, const std::vector<int64_t>& ids, std::chrono::milliseconds margin,
      const std::vector<int64_t>& sent) override;
  utils::Result<tessera::send::ReplyStoreStats> Stats() override;
  utils::Status MarkHandled(const std::vector<int64_t>& updateIds) override;
  utils::Result<std::vector<int64_t>> Handled(const std::vector<int64_t>& updateIds) override;
  utils::Result<size_t> PruneHandled(std::chrono::milliseconds age) override;

 private:
  const std::shared_ptr<PostgresPool> pool_;
  const std::shared_ptr<PostgresPool> sendPool_;
};

namespace detail {

class PqResult;

// The statements a locked change adds to its own transaction (change.cpp).
// kAppendReplies returns each new id with the transaction's id.
extern const Statement kAppendReplies;
extern const Statement kMarkHandled;
// The update's claim, first in the change's transaction: one row when won.
extern const Statement kClaimUpdate;

Params AppendRepliesParams(const std::vector<tessera::send::StoredReply>& replies);
Params MarkHandledParams(const std::vector<int64_t>& updateIds);
// Sets the ids of replies from kAppendReplies's result; false when the
// result does not hold one id per reply.
bool ReadAppendedIds(const PqResult& r, std::vector<tessera::send::StoredReply>& replies);
// For a commit whose answer was lost and that did happen: sets the ids of
// replies (which it stored, none of them sent yet) from the rows of owner
// that transaction txid (txid_current()'s text) wrote; false when they cannot
// be told, and the replies keep id 0.
bool RecoverAppendedIds(const std::string& txid, std::vector<tessera::send::StoredReply>& replies);

// A PostgreSQL array literal of the texts or the integers.
std::string TextArray(const std::vector<std::string>& values);
std::string IntArray(const std::vector<int64_t>& values);

}  // namespace detail
}  // namespace database::psql
