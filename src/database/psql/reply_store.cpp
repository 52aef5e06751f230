// The PostgreSQL reply store: its statements and operations, each one trip
// on a pooled connection.
#include "database/psql/reply_store.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "database/outage_wait.h"
#include "database/psql/trip.h"

namespace database::psql {

namespace detail {

// ReadReplies reads these six columns by position, and the table must carry the alias r. A NULL
// update_id comes out as 0, so it always parses as a number.
#define BOT_REPLY_COLUMNS "r.id, r.chat_id, r.method, r.params, COALESCE(r.update_id, 0), r.owner"

// The rows are inserted in the order of the arrays, so their ids grow in it.
const Statement kAppendReplies{
    "psql_append_replies",
    "INSERT INTO bot_replies (chat_id, method, params, update_id, owner) "
    "SELECT c, m, p, NULLIF(u, 0), o FROM unnest($1::bigint[], $2::text[], $3::text[], $4::bigint[], $5::text[]) "
    "WITH ORDINALITY AS t(c, m, p, u, o, n) ORDER BY n "
    "RETURNING id, txid_current()::text"};
const Statement kMarkHandled{"psql_mark_handled",
                             "INSERT INTO bot_handled_updates (update_id) SELECT unnest($1::bigint[]) "
                             "ON CONFLICT DO NOTHING"};
// The claim of an update, first in its change's transaction: a row back when
// this transaction wrote the mark. Another delivery's uncommitted mark makes
// it wait for that transaction's end; a committed one makes it return none.
const Statement kClaimUpdate{"psql_claim_update",
                             "INSERT INTO bot_handled_updates (update_id) VALUES ($1::bigint) "
                             "ON CONFLICT DO NOTHING RETURNING update_id"};

namespace {

// The marks first, then the replies, in the order of the arrays, but for
// those of a marked update whose mark was there already (unless claimed
// already by this run); back come the updates claimed and the new ids.
const Statement kAppendClaimed{
    "psql_append_claimed",
    "WITH m AS (INSERT INTO bot_handled_updates (update_id) SELECT unnest($6::bigint[]) "
    "ON CONFLICT DO NOTHING RETURNING update_id), "
    "r AS (INSERT INTO bot_replies (chat_id, method, params, update_id, owner) "
    "SELECT c, me, p, NULLIF(u, 0), o FROM unnest($1::bigint[], $2::text[], $3::text[], $4::bigint[], $5::text[], "
    "$7::boolean[]) WITH ORDINALITY AS t(c, me, p, u, o, k, n) "
    "WHERE k OR u <> ALL($6::bigint[]) OR u IN (SELECT update_id FROM m) ORDER BY n RETURNING id) "
    "SELECT COALESCE((SELECT array_agg(update_id) FROM m), '{}')::text, "
    "COALESCE((SELECT array_agg(id ORDER BY id) FROM r), '{}')::text"};
// Only the owner's: a reply another instance took over is its to send and remove.
// The rows are locked in id order, as the check's removal locks them: the
// writer's removal and a check that removes the same rows wait for one
// another, never deadlock.
const Statement kRemoveReplies{"psql_remove_replies",
                               "DELETE FROM bot_replies WHERE id IN (SELECT id FROM bot_replies "
                               "WHERE id = ANY($1::bigint[]) AND owner = $2 ORDER BY id FOR UPDATE)"};
const Statement kRemoveReply{"psql_remove_reply", "DELETE FROM bot_replies WHERE id = $1::bigint"};
// Just before a send: each asked id with 'd' (gone or another owner's), 'w'
// (the owner's lease does not last the margin, or an older reply of its chat
// waits, not among those asked: another owner's, or one not yet handed on or
// removed here) or 's'. The sent ones of $4 are removed first, as MarkSent
// does, their rows locked in id order (as MarkSent locks them): one whose
// removal another statement runs is waited for, so that none of $4 is stored
// once the check has answered, and none holds back its chat's next reply.
const Statement kCheckSend{
    "psql_check_send",
    "WITH locked AS (SELECT id FROM bot_replies WHERE id = ANY($4::bigint[]) AND owner = $2 ORDER BY id FOR UPDATE), "
    "gone AS (DELETE FROM bot_replies WHERE id IN (SELECT id FROM locked) RETURNING id) "
    "SELECT a.id, CASE WHEN r.id IS NULL OR r.owner <> $2 THEN 'd' "
    "WHEN NOT EXISTS (SELECT 1 FROM bot_reply_owners o WHERE o.owner = $2 "
    "AND o.lease_until > now() + $3::bigint * interval '1 millisecond') THEN 'w' "
    "WHEN EXISTS (SELECT 1 FROM bot_replies e WHERE e.chat_id = r.chat_id AND e.id < r.id "
    "AND e.id <> ALL($1::bigint[]) AND e.id <> ALL($4::bigint[])) THEN 'w' ELSE 's' END "
    "FROM unnest($1::bigint[]) AS a(id) LEFT JOIN bot_replies r ON r.id = a.id"};
// The check's connection plans each check for bot_replies as it is then. A
// plan kept for the connection's life (what PostgreSQL settles on after a few
// runs of a prepared statement) is made for the table at that moment: made
// while the table was small, it scans every row (live or dead) of the owner
// and the whole heap at each check, and the heap grows with every stored
// reply until a vacuum (by a page for every few long replies, such as the
// help text), so the one checking thread slowed every stored send.
const Statement kPlanEachRun{"psql_plan_each_run", "SELECT set_config('plan_cache_mode', 'force_custom_plan', false)"};
const Statement kRenewReplyLease{
    "psql_renew_reply_lease",
    "INSERT INTO bot_reply_owners (owner, lease_until) VALUES ($1, now() + $2::bigint * interval '1 millisecond') "
    "ON CONFLICT (owner) DO UPDATE SET lease_until = EXCLUDED.lease_until"};
const Statement kEndReplyLease{"psql_end_reply_lease", "DELETE FROM bot_reply_owners WHERE owner = $1"};
// The owners without a live lease that hold replies: candidates for a take-over.
const Statement kTakeOverCandidates{
    "psql_take_over_candidates",
    "SELECT DISTINCT r.owner FROM bot_replies r WHERE r.owner <> $1 AND NOT EXISTS "
    "(SELECT 1 FROM bot_reply_owners o WHERE o.owner = r.owner AND o.lease_until >= now())"};
// The replies of those candidates ($2, with the halves of each one's lock
// key) whose process is gone become $1's: an owner whose session still holds
// its owner lock lives (only cut off, perhaps) and keeps its replies, since
// only it knows which of them it sent. The leases that ran out go. A reply
// another taker got first is skipped: its new owner's lease is live.
const Statement kTakeOverReplies{
    "psql_take_over_replies",
    "WITH ended AS (DELETE FROM bot_reply_owners WHERE lease_until < now() AND owner <> $1 RETURNING owner), "
    "free AS (SELECT t.o FROM unnest($2::text[], $3::bigint[], $4::bigint[]) AS t(o, hi, lo) WHERE NOT EXISTS "
    "(SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND l.classid::bigint = t.hi AND l.objid::bigint = t.lo)) "
    "UPDATE bot_replies r SET owner = $1 WHERE r.owner <> $1 AND r.owner IN (SELECT o FROM free) AND NOT EXISTS "
    "(SELECT 1 FROM bot_reply_owners o WHERE o.owner = r.owner AND o.lease_until >= now()) "
    "RETURNING " BOT_REPLY_COLUMNS};
const Statement kNextReplies{
    "psql_next_replies", "SELECT " BOT_REPLY_COLUMNS
                         " FROM bot_replies r WHERE r.owner = $1 AND r.id > $2::bigint AND NOT EXISTS "
                         "(SELECT 1 FROM bot_replies e WHERE e.chat_id = r.chat_id AND e.id < r.id AND e.owner <> $1) "
                         "ORDER BY r.id LIMIT $3::bigint"};
const Statement kNextRepliesOfChat{"psql_next_replies_of_chat",
                                   "SELECT " BOT_REPLY_COLUMNS
                                   " FROM bot_replies r WHERE r.owner = $1 AND r.chat_id = $2::bigint "
                                   "AND r.id > $3::bigint ORDER BY r.id LIMIT $4::bigint"};
const Statement kCountOwned{"psql_count_owned", "SELECT count(*) FROM bot_replies WHERE owner = $1"};
const Statement kReplyStats{
    "psql_reply_stats",
    "SELECT count(*), COALESCE(floor(EXTRACT(EPOCH FROM now() - min(created_at)) * 1000), 0)::bigint "
    "FROM bot_replies"};
const Statement kHandledAmong{"psql_handled_among",
                              "SELECT update_id FROM bot_handled_updates WHERE update_id = ANY($1::bigint[])"};
const Statement kPruneHandled{
    "psql_prune_handled",
    "DELETE FROM bot_handled_updates WHERE handled_at < now() - $1::bigint * interval '1 millisecond'"};
const Statement kRelationExists{"psql_relation_exists", "SELECT to_regclass($1) IS NOT NULL"};
// The rows one transaction wrote, by its 32-bit xid (xmin) out of txid_current().
const Statement kRepliesOfTransaction{"psql_replies_of_transaction",
                                      "SELECT id FROM bot_replies WHERE owner = $1 AND "
                                      "xmin::text = ($2::bigint % 4294967296)::text ORDER BY id"};
// The outcome of a transaction and, when it committed, the rows of owner it wrote.
const Statement kTransactionReplies{
    "psql_transaction_replies",
    "SELECT COALESCE(txid_status($2::bigint), 'unknown'), " BOT_REPLY_COLUMNS
    " FROM (SELECT 1) one LEFT JOIN bot_replies r ON r.owner = $1 AND "
    "r.xmin::text = ($2::bigint % 4294967296)::text AND txid_status($2::bigint) = 'committed' ORDER BY r.id"};

#undef BOT_REPLY_COLUMNS

// Text that is no number makes stoll throw; RunReplyStatement calls this inside its try and turns
// that into an error value.
std::vector<tessera::send::StoredReply> ReadReplies(const PqResult& r) {
  std::vector<tessera::send::StoredReply> out;
  out.reserve(static_cast<size_t>(r.Rows()));
  for (int i = 0; i < r.Rows(); ++i) {
    tessera::send::StoredReply s;
    s.id = std::stoll(std::string(r.Text(i, 0)));
    s.chat = std::stoll(std::string(r.Text(i, 1)));
    s.method = std::string(r.Text(i, 2));
    s.params = std::string(r.Text(i, 3));
    s.updateId = std::stoll(std::string(r.Text(i, 4)));
    s.owner = std::string(r.Text(i, 5));
    out.push_back(std::move(s));
  }
  // The rows of an UPDATE with RETURNING come in no set order, so the take-over depends on this
  // sort to give the oldest reply first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// Runs stmt in a trip of its own and reads its result. retryable: the
// statement may run twice (a connection lost or silent is tried again once
// more). Whatever the statement, a trip rolled back (a plan prepared again, a
// deadlock) runs again, and so does one refused by a server read-only or
// going away, or that found no server: waited out (OutageWait) unless
// waitOut is false (then run once more at once only).
// session: a statement (no parameters) that sets the connection up, run in
// the same trip before stmt once on each connection.
template <class T, class Read>
utils::Result<T> RunReplyStatement(PostgresPool& pool, const Statement& stmt, const Params& params, bool retryable,
                                   Read read, bool waitOut = true, const Statement* session = nullptr) {
  constexpr int kRolledBackAttempts = 2;
  int rolledBack = 0;
  bool lostOnce = false;
  OutageWait outage(waitOut ? pool.FailoverWait() : std::chrono::milliseconds(0));
  for (;;) {
    utils::Status last;
    bool outageAgain = false;
    {
      auto [lease, err] = pool.Acquire();
      if (err) {
        if (err->Kind() != utils::ErrorKind::kBroken) return {{}, err};
        last = err;
        outageAgain = true;
      } else {
        try {
          Trip trip(lease);
          const std::string setUp = session ? std::string(session->name) + ":set" : std::string();
          const bool settingUp = session && lease.MarkRawPrepared(setUp);
          if (settingUp) trip.Add(*session, Params{});
          const size_t at = trip.Add(stmt, params);
          const TripStatus status = trip.Run();
          if (status == TripStatus::kOk) return {read(trip.Result(at)), utils::Ok()};
          if (settingUp) lease.ForgetRawPrepared(setUp);
          last = trip.Failure();
          if (status == TripStatus::kRetry) {
            if (++rolledBack >= kRolledBackAttempts) return {{}, last};
            continue;
          }
          if (status == TripStatus::kUnavailable) {
            outageAgain = true;
          } else if (status == TripStatus::kConnection && retryable) {
            outageAgain = true;
          } else if (status == TripStatus::kTimeout && retryable && !lostOnce) {
            lostOnce = true;
            continue;
          } else {
            return {{}, last};
          }
        } catch (const std::exception& e) {
          lease.MarkBroken();
          return {{}, utils::Error(Scrubbed(e.what()))};
        }
      }
    }  // the connection goes back before the pause
    if (!outageAgain || !outage.Pause()) return {{}, last};
  }
}

// Passes retryable as true, so stmt must leave the same state when run twice, as the deletes, the
// lease upsert and the insert that ignores conflicts do. The bool is only a filler for the result
// type.
utils::Status RunStatus(PostgresPool& pool, const Statement& stmt, const Params& params) {
  return RunReplyStatement<bool>(pool, stmt, params, true, [](const PqResult&) { return true; }).err;
}

// The integers of an array's text ("{1,2}").
std::vector<int64_t> ParseIntArray(std::string_view text) {
  std::vector<int64_t> out;
  std::string cur;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      cur += c;
    } else if (c == '-' && cur.empty()) {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::stoll(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::stoll(cur));
  return out;
}

std::string BoolArray(const std::vector<bool>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i] ? "t" : "f";
  }
  return out + "}";
}

// One element of a PostgreSQL array literal: {"a":1} becomes "{\"a\":1}". Since every element is
// quoted, commas, braces, empty text and the word NULL stay plain text.
std::string Quoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// The values a and b give {"a","b"}; no values give {}, an empty array.
std::string TextArray(const std::vector<std::string>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += Quoted(values[i]);
  }
  return out + "}";
}

// Numbers need no quoting: 1 and -5 give {1,-5}. No values give {}, which matches no row under
// ANY.
std::string IntArray(const std::vector<int64_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out + "}";
}

// The order of the five arrays is that of $1 to $5 in kAppendReplies. Each reply adds one element
// to each array, so position n in all of them describes the same reply; unequal lengths would make
// unnest fill the gaps with NULL. An updateId of 0 is stored as NULL and read back as 0.
Params AppendRepliesParams(const std::vector<tessera::send::StoredReply>& replies) {
  std::vector<int64_t> chats, updates;
  std::vector<std::string> methods, params, owners;
  for (const auto& r : replies) {
    chats.push_back(r.chat);
    methods.push_back(r.method);
    params.push_back(r.params);
    updates.push_back(r.updateId);
    owners.push_back(r.owner);
  }
  return {IntArray(chats), TextArray(methods), TextArray(params), IntArray(updates), TextArray(owners)};
}

Params MarkHandledParams(const std::vector<int64_t>& updateIds) { return {IntArray(updateIds)}; }

// Gives the replies their new ids, or returns false and leaves them untouched when the row count
// differs. Only the first column is used here; the second is the transaction's id, the key by
// which RecoverAppendedIds finds the same rows.
bool ReadAppendedIds(const PqResult& r, std::vector<tessera::send::StoredReply>& replies) {
  if (r.Rows() != static_cast<int>(replies.size())) return false;
  std::vector<int64_t> ids;
  ids.reserve(replies.size());
  for (int i = 0; i < r.Rows(); ++i) ids.push_back(std::stoll(std::string(r.Text(i, 0))));
  // The ids were drawn in the order of insertion, whatever order RETURNING has.
  std::sort(ids.begin(), ids.end());
  // Rows returned as 43, 41, 42 give the first reply 41, the second 42 and the third 43.
  for (size_t i = 0; i < replies.size(); ++i) replies[i].id = ids[i];
  return true;
}

// Finds the ids of an insert whose answer was lost, by the transaction that wrote the rows. All
// replies must share the first one's owner, as only that owner is searched. It works only while
// the rows are as inserted: a take-over rewrites owner and xmin, and a sent reply is deleted. The
// xid wraps at 32 bits, so txid 4294967301 is looked for as xmin 5.
bool RecoverAppendedIds(const std::string& txid, std::vector<tessera::send::StoredReply>& replies) {
  if (replies.empty() || txid.empty()) return false;
  PqResult r;
  const utils::Status err = WithConnection([&](PostgresPool::Lease& lease) {
    return RunOne(lease, kRepliesOfTransaction, {replies.front().owner, txid}, r);
  });
  // Fewer or more rows than replies means the ids cannot be matched by position, so none is
  // assigned.
  if (err || r.Rows() != static_cast<int>(replies.size())) return false;
  // Inserted in the order of the replies, so their ids grow in it.
  for (int i = 0; i < r.Rows(); ++i) replies[static_cast<size_t>(i)].id = std::stoll(std::string(r.Text(i, 0)));
  return true;
}

}  // namespace detail

using detail::Int;
using detail::PqResult;

// Run from top to bottom, so a table must stand before its indexes. The first text is the name
// EnsureReplyTables looks up and has to be the one its SQL creates. The index on (chat_id, id)
// suits the search for older replies of a chat in kNextReplies, the one on (owner, id) its paging.
const std::vector<SchemaStatement> kReplySchema = {
    {"bot_replies",
     "CREATE TABLE IF NOT EXISTS bot_replies (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
     "chat_id bigint NOT NULL, method text NOT NULL, params text NOT NULL, update_id bigint, owner text NOT NULL, "
     "created_at timestamptz NOT NULL DEFAULT now())"},
    {"bot_replies_chat", "CREATE INDEX IF NOT EXISTS bot_replies_chat ON bot_replies (chat_id, id)"},
    {"bot_replies_owner", "CREATE INDEX IF NOT EXISTS bot_replies_owner ON bot_replies (owner, id)"},
    {"bot_reply_owners",
     "CREATE TABLE IF NOT EXISTS bot_reply_owners (owner text PRIMARY KEY, lease_until timestamptz NOT NULL)"},
    {"bot_handled_updates",
     "CREATE TABLE IF NOT EXISTS bot_handled_updates (update_id bigint PRIMARY KEY, "
     "handled_at timestamptz NOT NULL DEFAULT now())"},
    {"bot_handled_updates_at", "CREATE INDEX IF NOT EXISTS bot_handled_updates_at ON bot_handled_updates (handled_at)"},
};

// Looks before it creates, because CREATE ... IF NOT EXISTS needs the right to create even when
// the relation is there. A database role without that right can thus start on a prepared schema.
// Stops at the first relation that can be neither found nor made.
utils::Status EnsureReplyTables(PostgresPool& pool) {
  auto exists = [&pool](const char* relation) {
    return detail::RunReplyStatement<bool>(pool, detail::kRelationExists, {std::string(relation)}, true,
                                           [](const PqResult& r) { return r.Rows() > 0 && r.Text(0, 0) == "t"; });
  };
  for (const auto& s : kReplySchema) {
    auto [found, err] = exists(s.relation);
    if (err) return err;
    if (found) continue;
    auto [lease, leaseErr] = pool.Acquire();
    if (leaseErr) return leaseErr;
    std::string failure;
    try {
      detail::Trip trip(lease);
      trip.AddCommand(s.sql);
      if (trip.Run() != detail::TripStatus::kOk) failure = trip.Error();
    } catch (const std::exception& e) {
      lease.MarkBroken();
      failure = detail::Scrubbed(e.what());
    }
    // Lets go of the connection before exists acquires one, so this thread never holds one lease
    // while waiting for another.
    lease = PostgresPool::Lease();
    if (failure.empty()) continue;
    // Another instance starting at the same time may have made it.
    if (auto again = exists(s.relation); !again.err && again.value) continue;
    // The server's first line, without its "ERROR:" label: the result is one line.
    failure = failure.substr(0, failure.find('\n'));
    // Position 6 is just past the label, and the spaces after it go too: "ERROR:  permission
    // denied" becomes "permission denied".
    if (failure.rfind("ERROR:", 0) == 0) failure.erase(0, failure.find_first_not_of(' ', 6));
    return utils::Error("cannot create " + std::string(s.relation) + " (" + failure +
                        "); an operator must run: " + s.sql);
  }
  return utils::Ok();
}

int64_t ReplyOwnerLockKey(const std::string& owner) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : "reply owner:" + owner) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

PgReplyStore::PgReplyStore(std::shared_ptr<PostgresPool> pool, std::shared_ptr<PostgresPool> sendPool)
    : pool_(std::move(pool)), sendPool_(sendPool ? std::move(sendPool) : pool_) {}

namespace {

// The ids of the replies a claimed append kept: a reply whose update another
// delivery had claimed first is not stored (its id stays 0).
utils::Status KeepClaimedIds(const detail::PqResult& r, const std::vector<int64_t>& updateIds,
                             std::vector<tessera::send::StoredReply>& replies) {
  if (r.Rows() != 1) return utils::Error("the reply store returned no id for a stored reply");
  std::vector<int64_t> won = detail::ParseIntArray(r.Text(0, 0));
  std::sort(won.begin(), won.end());
  std::vector<int64_t> marked = updateIds;
  std::sort(marked.begin(), marked.end());
  const std::vector<int64_t> ids = detail::ParseIntArray(r.Text(0, 1));
  size_t next = 0;
  for (auto& reply : replies) {
    reply.id = 0;
    const bool kept = reply.claimed || !std::binary_search(marked.begin(), marked.end(), reply.updateId) ||
                      std::binary_search(won.begin(), won.end(), reply.updateId);
    if (!kept) continue;
    if (next >= ids.size()) return utils::Error("the reply store returned no id for a stored reply");
    reply.id = ids[next++];
  }
  if (next != ids.size()) return utils::Error("the reply store returned more ids than replies it kept");
  return utils::Ok();
}

}  // namespace

utils::Status PgReplyStore::Append(std::vector<tessera::send::StoredReply>& replies,
                                   const std::vector<int64_t>& updateIds) {
  if (replies.empty() && updateIds.empty()) return utils::Ok();
  if (replies.empty()) return MarkHandled(updateIds);
  // A connection lost with the statement sent is not tried again: it may
  // have been committed, and would be stored twice. Refused before anything
  // ran (no server, a server read-only or going away) is waited out.
  OutageWait outage(pool_->FailoverWait());
  for (;;) {
    utils::Status last;
    {
      auto [lease, err] = pool_->Acquire();
      if (err) {
        if (err->Kind() != utils::ErrorKind::kBroken) return err;
        last = err;
      } else {
        try {
          detail::Trip trip(lease);
          detail::Params params = detail::AppendRepliesParams(replies);
          params.push_back(detail::IntArray(updateIds));
          std::vector<bool> claimed;
          for (const auto& r : replies) claimed.push_back(r.claimed);
          params.push_back(detail::BoolArray(claimed));
          const size_t at = trip.Add(detail::kAppendClaimed, params);
          const detail::TripStatus status = trip.Run();
          if (status == detail::TripStatus::kOk) return KeepClaimedIds(trip.Result(at), updateIds, replies);
          if (status != detail::TripStatus::kUnavailable) return trip.Failure();
          last = trip.Failure();
        } catch (const std::exception& e) {
          lease.MarkBroken();
          return utils::Error(detail::Scrubbed(e.what()), utils::ErrorKind::kGeneric, utils::ErrorSource::kDatabase);
        }
      }
    }  // the connection goes back before the pause
    if (!outage.Pause()) return last;
  }
}

utils::Status PgReplyStore::MarkSent(const std::vector<int64_t>& ids, const std::string& owner) {
  if (ids.empty()) return utils::Ok();
  return detail::RunStatus(*pool_, detail::kRemoveReplies, {detail::IntArray(ids), owner});
}

utils::Status PgReplyStore::MarkFailed(int64_t id) {
  return detail::RunStatus(*pool_, detail::kRemoveReply, {Int(id)});
}

utils::Result<std::vector<std::pair<int64_t, tessera::send::SendVerdict>>> PgReplyStore::CheckSend(
    const std::string& owner, const std::vector<int64_t>& ids, std::chrono::milliseconds margin,
    const std::vector<int64_t>& sent) {
  using tessera::send::SendVerdict;
  return detail::RunReplyStatement<std::vector<std::pair<int64_t, SendVerdict>>>(
      *sendPool_, detail::kCheckSend, {detail::IntArray(ids), owner, Int(margin.count()), detail::IntArray(sent)}, true,
      [](const PqResult& r) {
        std::vector<std::pair<int64_t, SendVerdict>> out;
        for (int i = 0; i < r.Rows(); ++i) {
          const std::string_view v = r.Text(i, 1);
          out.emplace_back(std::stoll(std::string(r.Text(i, 0))), v == "s"   ? SendVerdict::kSend
                                                                  : v == "d" ? SendVerdict::kDrop
                                                                             : SendVerdict::kWait);
        }
        return out;
      },
      true, &detail::kPlanEachRun);
}

// The new end counts from now, not from the old end: 30000 ms renewed after 10 seconds runs out 40
// seconds after the first call. An owner that does not renew in time can lose its replies to
// another's TakeOver.
utils::Status PgReplyStore::RenewLease(const std::string& owner, std::chrono::milliseconds lease) {
  return detail::RunStatus(*pool_, detail::kRenewReplyLease, {owner, Int(lease.count())});
}

utils::Status PgReplyStore::EndLease(const std::string& owner) {
  return detail::RunStatus(*pool_, detail::kEndReplyLease, {owner});
}

utils::Result<std::vector<tessera::send::StoredReply>> PgReplyStore::TakeOver(const std::string& owner) {
  auto [candidates, err] = detail::RunReplyStatement<std::vector<std::string>>(*pool_, detail::kTakeOverCandidates,
                                                                               {owner}, true, [](const PqResult& r) {
                                                                                 std::vector<std::string> out;
                                                                                 for (int i = 0; i < r.Rows(); ++i)
                                                                                   out.emplace_back(r.Text(i, 0));
                                                                                 return out;
                                                                               });
  if (err || candidates.empty()) return {{}, err};
  std::vector<int64_t> hi, lo;
  for (const auto& c : candidates) {
    const auto key = static_cast<uint64_t>(ReplyOwnerLockKey(c));
    hi.push_back(static_cast<int64_t>(key >> 32));
    lo.push_back(static_cast<int64_t>(key & 0xffffffffu));
  }
  return detail::RunReplyStatement<std::vector<tessera::send::StoredReply>>(
      *pool_, detail::kTakeOverReplies,
      {owner, detail::TextArray(candidates), detail::IntArray(hi), detail::IntArray(lo)}, true, detail::ReadReplies);
}

// Pages by id, beginning above afterId. A reply held back by another owner's older one can become
// free later with an id below those already returned: with 12 held back and 15 returned, a call
// with afterId 15 passes over 12. Only a lower afterId finds it.
utils::Result<std::vector<tessera::send::StoredReply>> PgReplyStore::Next(const std::string& owner, int64_t afterId,
                                                                          size_t limit) {
  return detail::RunReplyStatement<std::vector<tessera::send::StoredReply>>(
      *pool_, detail::kNextReplies, {owner, Int(afterId), Int(static_cast<int64_t>(limit))}, true, detail::ReadReplies);
}

utils::Result<std::vector<tessera::send::StoredReply>> PgReplyStore::NextOfChat(const std::string& owner, int64_t chat,
                                                                                int64_t afterId, size_t limit) {
  return detail::RunReplyStatement<std::vector<tessera::send::StoredReply>>(
      *pool_, detail::kNextRepliesOfChat, {owner, Int(chat), Int(afterId), Int(static_cast<int64_t>(limit))}, true,
      detail::ReadReplies);
}

utils::Result<std::optional<std::vector<tessera::send::StoredReply>>> PgReplyStore::RepliesOfTransaction(
    const std::string& owner, const std::string& txid) {
  using Rows = std::optional<std::vector<tessera::send::StoredReply>>;
  return detail::RunReplyStatement<Rows>(*pool_, detail::kTransactionReplies, {owner, txid}, true,
                                         [](const PqResult& r) -> Rows {
                                           if (r.Rows() == 0) return std::nullopt;
                                           const std::string_view status = r.Text(0, 0);
                                           if (status == "aborted") return std::vector<tessera::send::StoredReply>{};
                                           if (status != "committed") return std::nullopt;
                                           std::vector<tessera::send::StoredReply> out;
                                           for (int i = 0; i < r.Rows(); ++i) {
                                             if (r.IsNull(i, 1)) continue;
                                             tessera::send::StoredReply s;
                                             s.id = std::stoll(std::string(r.Text(i, 1)));
                                             s.chat = std::stoll(std::string(r.Text(i, 2)));
                                             s.method = std::string(r.Text(i, 3));
                                             s.params = std::string(r.Text(i, 4));
                                             s.updateId = std::stoll(std::string(r.Text(i, 5)));
                                             s.owner = std::string(r.Text(i, 6));
                                             out.push_back(std::move(s));
                                           }
                                           return out;
                                         });
}

utils::Result<size_t> PgReplyStore::CountOwned(const std::string& owner) {
  return detail::RunReplyStatement<size_t>(*pool_, detail::kCountOwned, {owner}, true, [](const PqResult& r) {
    return r.Rows() > 0 ? static_cast<size_t>(std::stoll(std::string(r.Text(0, 0)))) : size_t{0};
  });
}

// Counts the replies of every owner, not just one instance's.
utils::Result<tessera::send::ReplyStoreStats> PgReplyStore::Stats() {
  return detail::RunReplyStatement<tessera::send::ReplyStoreStats>(
      *pool_, detail::kReplyStats, {}, true, [](const PqResult& r) {
        tessera::send::ReplyStoreStats s;
        if (r.Rows() == 0) return s;
        s.depth = static_cast<size_t>(std::stoll(std::string(r.Text(0, 0))));
        // The age would be negative if the server's clock were set back after the reply was
        // stored, so it is held at 0 or more.
        s.oldest = std::chrono::milliseconds(std::max<int64_t>(0, std::stoll(std::string(r.Text(0, 1)))));
        return s;
      });
}

utils::Status PgReplyStore::MarkHandled(const std::vector<int64_t>& updateIds) {
  if (updateIds.empty()) return utils::Ok();
  return detail::RunStatus(*pool_, detail::kMarkHandled, detail::MarkHandledParams(updateIds));
}

utils::Result<std::vector<int64_t>> PgReplyStore::Handled(const std::vector<int64_t>& updateIds) {
  if (updateIds.empty()) return {{}, utils::Ok()};
  // Asked by the poller for every batch: an outage is not waited out here, so
  // that the updates are taken and each command waits it out on its own.
  return detail::RunReplyStatement<std::vector<int64_t>>(
      *pool_, detail::kHandledAmong, {detail::IntArray(updateIds)}, true,
      [](const PqResult& r) {
        std::vector<int64_t> out;
        for (int i = 0; i < r.Rows(); ++i) out.push_back(std::stoll(std::string(r.Text(i, 0))));
        std::sort(out.begin(), out.end());
        return out;
      },
      false);
}

// A pruned update is unknown to Handled from then on, so age must exceed the time in which the
// same update may arrive again. The result is the number of rows deleted by the run that answered;
// after a retry it can leave out rows an earlier run removed.
utils::Result<size_t> PgReplyStore::PruneHandled(std::chrono::milliseconds age) {
  return detail::RunReplyStatement<size_t>(*pool_, detail::kPruneHandled, {Int(age.count())}, true,
                                           [](const PqResult& r) { return static_cast<size_t>(r.Affected()); });
}

}  // namespace database::psql
