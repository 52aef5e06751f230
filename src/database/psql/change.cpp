// The locked read-change-write of one player, with its retries. A change
// costs two round trips on its connection (libpq pipelines, trip.h): the
// first carries BEGIN, creation of a missing player under its advisory lock,
// the locked player read and the player's waifus; the second the write (the
// users row alone when the player holds only associations it was read with),
// the replies the change made with its update's handled mark, and COMMIT.
// Reads the change asks for besides take one trip each.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/database.h"
#include "database/outage_wait.h"
#include "database/postgres.h"
#include "database/psql/exec.h"
#include "database/psql/read.h"
#include "database/psql/reply_store.h"
#include "database/psql/statements.h"
#include "database/psql/store.h"
#include "database/psql/trip.h"
#include "database/psql/write.h"
#include "tessera/durability/reply_capture.h"
#include "utils/stdlog.h"

namespace database::psql {

namespace detail {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Whether a change that failed may run again, and why.
enum class Again {
  kNo,
  kConflict,  // a serialization failure or a deadlock: a few times, after short pauses
  kOutage,    // the connection was lost before the commit, or the server is read-only or
              // going away: waited out on fresh connections
};

Again AgainAfter(TripStatus status) {
  switch (status) {
    case TripStatus::kRetry:
      return Again::kConflict;
    case TripStatus::kConnection:
    case TripStatus::kUnavailable:
      return Again::kOutage;
    default:
      return Again::kNo;
  }
}

// ---------------------------------------------------------------------------
// The reads of a locked change, on its transaction: the player's own waifus
// came with the locked read; every other read is a trip of its own.

class TripReads final : public UserTx {
 public:
  TripReads(PostgresPool::Lease& lease, int64_t userId, std::vector<Waifu> waifus)
      : lease_(lease), userId_(userId), waifus_(std::move(waifus)) {}

  utils::Result<std::vector<Waifu>> GetUserWaifus(int64_t userId) override {
    if (failure_) return {{}, failure_};
    // The waifus read with the player hold until the change claims one.
    if (userId == userId_ && !wrote_) return {waifus_, utils::Ok()};
    return One<std::vector<Waifu>>(kGetUserWaifus, {Int(userId)}, WaifusOf);
  }
  utils::Result<int64_t> GetFreeWaifusCount() override {
    return One<int64_t>(kCountFreeWaifus, {}, [](const PqResult& r) { return Fields(RowView(r, 0), 0).Int(); });
  }
  utils::Result<std::vector<Waifu>> GetFreeWaifusWithRarity(int64_t rarity) override {
    return One<std::vector<Waifu>>(kFreeWaifusWithRarity, {Int(rarity)}, WaifusOf);
  }
  utils::Result<Work> GetWorkById(int64_t id) override {
    const Params params{Int(id)};
    auto found = One<std::optional<Work>>(kGetWorkById, params, [](const PqResult& r) -> std::optional<Work> {
      if (r.Rows() == 0) return std::nullopt;
      return ReadWork(RowView(r, 0));
    });
    if (found.err) return {{}, found.err};
    if (!found.value) {
      DiagnoseNotFound(kGetWorkById, params);
      return {{}, NotFound()};
    }
    return {std::move(*found.value), utils::Ok()};
  }
  utils::Result<bool> ClaimWaifu(int64_t waifuId, int64_t ownerId) override {
    wrote_ = true;
    return One<bool>(kClaimWaifu, {Int(waifuId), Int(ownerId)}, [](const PqResult& r) { return r.Affected() == 1; });
  }

  // The first failure of a read, if any: the transaction is over after it.
  const utils::Status& Failure() const { return failure_; }
  Again RetryWanted() const { return retry_; }
  bool Wrote() const { return wrote_; }

 private:
  template <class T, class Read>
  utils::Result<T> One(const Statement& stmt, const Params& params, Read read) {
    if (failure_) return {{}, failure_};
    Trip trip(lease_);
    const size_t at = trip.Add(stmt, params);
    const TripStatus status = trip.Run();
    if (status == TripStatus::kOk) {
      try {
        return {read(trip.Result(at)), utils::Ok()};
      } catch (const std::exception& e) {
        failure_ = utils::Error(e.what());
        EndFailed();
        return {{}, failure_};
      }
    }
    failure_ = trip.Failure();
    retry_ = AgainAfter(status);
    return {{}, failure_};
  }
  // A read that came back unreadable: the transaction is still open.
  void EndFailed() {
    Trip rollback(lease_);
    rollback.AddCommand("ROLLBACK");
    if (rollback.Run() != TripStatus::kOk) lease_.MarkBroken();
  }

  PostgresPool::Lease& lease_;
  const int64_t userId_;
  const std::vector<Waifu> waifus_;
  utils::Status failure_;
  Again retry_ = Again::kNo;
  bool wrote_ = false;
};

// ---------------------------------------------------------------------------
// The locked change.

struct LockedKey {
  bool byTelegramId;
  int64_t value;
  const std::string* name;  // for creation, by Telegram id only
};

// One attempt's outcome: done (with its status), to be tried again, or a
// commit whose answer was lost.
struct Attempt {
  Again retry = Again::kNo;
  bool inDoubt = false;
  utils::Status status;
};

Attempt FromTrip(TripStatus status, const Trip& trip) {
  switch (status) {
    case TripStatus::kOk:
      return {};
    case TripStatus::kFailed:
    case TripStatus::kTimeout:  // the caller has waited long enough: never run again
      return {Again::kNo, false, trip.Failure()};
    case TripStatus::kRetry:
    case TripStatus::kConnection:
    case TripStatus::kUnavailable:
      return {AgainAfter(status), false, trip.Failure()};
  }
  return {};
}

// Ends the open transaction with command ("COMMIT" or "ROLLBACK").
utils::Status EndTransaction(PostgresPool::Lease& lease, const char* command) {
  Trip trip(lease);
  trip.AddCommand(command);
  if (trip.Run() == TripStatus::kOk) return utils::Ok();
  return trip.Failure();
}

// The pair rows of the player, a trip of its own (only when it has a pair).
utils::Status AttachPair(PostgresPool::Lease& lease, User& user, Again& retry) {
  if (!user.PairID) return utils::Ok();
  Trip trip(lease);
  const size_t at = trip.Add(kGetPairs, {"{" + std::to_string(*user.PairID) + "}"});
  const TripStatus status = trip.Run();
  if (status != TripStatus::kOk) {
    retry = AgainAfter(status);
    return trip.Failure();
  }
  const PqResult& r = trip.Result(at);
  if (r.Rows() > 0) user.Pair = std::make_shared<User>(ReadUserRow(RowView(r, 0)));
  return utils::Ok();
}

// The association rows a player came with from its locked read: rows that
// existed in the change's transaction.
struct ReadAssociations {
  std::optional<int64_t> group, work, autoId, business, maid, miner, pair, fraction;
};

template <class Row>
std::optional<int64_t> IdOf(const std::optional<Row>& row) {
  return row ? std::optional<int64_t>(row->ID) : std::nullopt;
}

ReadAssociations AssociationsOf(const User& u) {
  return {IdOf(u.Group),
          IdOf(u.Work),
          IdOf(u.Auto),
          IdOf(u.Business),
          IdOf(u.Maid),
          IdOf(u.Miner),
          u.Pair ? std::optional<int64_t>(u.Pair->ID) : std::nullopt,
          IdOf(u.Fraction)};
}

// True when every association the player holds now is one it was read with:
// SaveUser's upserts of them would insert nothing, so the row's own write
// does the same. A change that took on another row writes them all.
bool OnlyReadAssociations(const User& u, const ReadAssociations& read) {
  auto same = [](const std::optional<int64_t>& now, const std::optional<int64_t>& was) {
    return !now || (was && *now == *was);
  };
  const ReadAssociations now = AssociationsOf(u);
  return same(now.group, read.group) && same(now.work, read.work) && same(now.autoId, read.autoId) &&
         same(now.business, read.business) && same(now.maid, read.maid) && same(now.miner, read.miner) &&
         same(now.pair, read.pair) && same(now.fraction, read.fraction);
}

// The creation of a missing player in a transaction of its own, for a
// first-time player whose change failed after writing: the change is rolled
// back, the new row stays. Best effort: a failure here leaves the player to be
// created by the next command.
void CreateOnItsOwn(PostgresPool::Lease& lease, const LockedKey& key) {
  Trip trip(lease);
  trip.AddCommand("BEGIN");
  Params lock = TelegramLockParams(key.value);
  lock.emplace_back(Int(key.value));
  trip.Add(kLockTelegramIdIfMissing, lock);
  trip.Add(kInsertUserIfMissing, {Int(key.value), *key.name});
  trip.AddCommand("COMMIT");
  trip.Run();
}

// The replies a change made (see tessera/durability/reply_capture.h), between the
// journal's Admit and the outcome of the commit they ride in. Given back to
// the journal unless the commit is known to have happened.
struct TxReplies {
  tessera::send::ReplyJournal* journal = nullptr;
  std::vector<tessera::send::Reply> replies;
  std::vector<tessera::send::StoredReply> rows;

  TxReplies() = default;
  TxReplies(const TxReplies&) = delete;
  TxReplies& operator=(const TxReplies&) = delete;
  ~TxReplies() { Abandon(); }

  // scope: the one the change ran in (its replies handed on unstored hold its update).
  void Committed(const tessera::send::UpdateScope* scope) {
    if (journal) journal->Committed(std::move(replies), std::move(rows), scope);
    journal = nullptr;
  }
  void Abandon() {
    if (journal) journal->Abandon(replies);
    journal = nullptr;
  }
  // The commit's outcome is not known: the journal finds the replies stored later if it happened.
  void InDoubt(const std::string& txid) {
    if (journal) journal->InDoubt(txid, replies);
    journal = nullptr;
  }
};

// txid receives the id of the change's transaction, wrote whether the change
// wrote anything at all: what a commit of unknown outcome is resolved by.
// out receives the replies the change made, for the caller to hand on once the
// commit's outcome is known.
// claimLost is set when another delivery of the update had claimed it.
// scope is the update's the change runs for (null outside any update): the
// claim is its update's, and the capture opens in it.
Attempt ChangeOnce(tessera::send::UpdateScope* scope, PostgresPool::Lease& lease, const LockedKey& key,
                   const UserChange& change, bool& lineWritten, std::string& txid, bool& wrote, TxReplies& out,
                   bool& claimLost) {
  // Trip 1: BEGIN, the creation of a missing player, the locked read, the waifus.
  Trip first(lease);
  first.AddCommand("BEGIN");
  // The update's claim comes first: a second delivery of the same update
  // waits here for the first's transaction and, once that committed, runs
  // nothing (its replies are stored with it).
  tessera::send::ReplyJournal* const journal = scope ? scope->Journal() : nullptr;
  const int64_t updateId = scope ? scope->UpdateId() : 0;
  size_t claim = kNone;
  if (journal && journal->Durable() && updateId != 0 && !scope->Claimed()) {
    claim = first.Add(kClaimUpdate, {Int(updateId)});
  }
  size_t created = kNone;
  if (key.byTelegramId) {
    Params lock = TelegramLockParams(key.value);
    lock.emplace_back(Int(key.value));
    first.Add(kLockTelegramIdIfMissing, lock);
    created = first.Add(kInsertUserIfMissing, {Int(key.value), *key.name});
  }
  const size_t read = first.Add(key.byTelegramId ? kLockUserByTelegramId : kLockUserById, {Int(key.value)});
  const size_t waifus = first.Add(key.byTelegramId ? kGetWaifusOfTelegramId : kGetUserWaifus, {Int(key.value)});
  if (Attempt a = FromTrip(first.Run(), first); a.retry != Again::kNo || a.status) return a;
  if (claim != kNone && first.Result(claim).Rows() == 0) {
    // Another delivery handled it: nothing runs, nothing more is said.
    EndTransaction(lease, "ROLLBACK");
    claimLost = true;
    return {};
  }

  const bool isNew = created != kNone && first.Result(created).Rows() > 0;
  if (key.byTelegramId && !lineWritten) {
    utils::StdLog(isNew ? "true" : "false");
    lineWritten = true;
  }
  if (first.Result(read).Rows() == 0) {
    EndTransaction(lease, "ROLLBACK");
    if (!key.byTelegramId) DiagnoseNotFound(kLockUserById, {Int(key.value)});
    return {Again::kNo, false, NotFound()};
  }

  // The transaction's id ends the locked read: a commit whose answer is lost
  // is looked up by it, so the write's answer need not come ahead of it.
  const PqResult& locked = first.Result(read);
  txid = std::string(locked.Text(0, locked.Columns() - 1));
  User user;
  std::vector<Waifu> owned;
  try {
    user = ReadPlayer(RowView(locked, 0));
    owned = WaifusOf(first.Result(waifus));
  } catch (const std::exception& e) {
    // A first-time player keeps the new row, but never with the update's claim.
    EndTransaction(lease, isNew && claim == kNone ? "COMMIT" : "ROLLBACK");
    if (isNew && claim != kNone) CreateOnItsOwn(lease, key);
    return {Again::kNo, false, utils::Error(e.what())};
  }
  Again retry = Again::kNo;
  if (auto err = AttachPair(lease, user, retry)) return {retry, false, err};

  const ReadAssociations readWith = AssociationsOf(user);
  TripReads reads(lease, user.ID, std::move(owned));
  utils::Result<Change> decided;
  // The bot's replies made inside change wait here for the commit.
  tessera::send::ReplyCapture capture(scope);
  try {
    decided = change(reads, user);
  } catch (const std::exception& e) {
    decided.err = utils::Error(e.what());
  } catch (...) {
    decided.err = utils::Error("the change of the player failed");
  }
  if (reads.RetryWanted() != Again::kNo) return {reads.RetryWanted(), false, reads.Failure()};
  if (decided.err || reads.Failure()) {
    const utils::Status err = reads.Failure() ? reads.Failure() : decided.err;
    // A first-time player keeps the new row, as if created on its own.
    // (Not with the update's claim: the error reply is stored under it.)
    if (!reads.Failure() && isNew && !reads.Wrote() && claim == kNone) {
      if (!EndTransaction(lease, "COMMIT")) return {Again::kNo, false, err};
    } else if (!reads.Failure()) {
      EndTransaction(lease, "ROLLBACK");
    }
    if (isNew) CreateOnItsOwn(lease, key);
    return {Again::kNo, false, err};
  }

  // Trip 2: the write and COMMIT, answered in one go (the transaction's id
  // came with the locked read).
  Trip second(lease);
  size_t save = kNone;
  if (decided.value == Change::kSave) {
    save = OnlyReadAssociations(user, readWith) ? second.Add(kSaveUserRow, SaveUserRowParams(user))
                                                : second.Add(kSaveUser, SaveUserParams(user));
  }
  // The replies and the handled mark, with a durable queue; with the
  // in-memory one the replies are only held until the commit.
  size_t appended = kNone;
  if (tessera::send::ReplyJournal* capturing = capture.Journal()) {
    std::vector<tessera::send::Reply> made = capture.Take();
    std::vector<tessera::send::StoredReply> rows;
    if (auto refused = capturing->Admit(made, rows)) {
      // The store is past its bound: the change is refused before any effect
      // (its claim goes with the rollback), and the player is told so.
      EndTransaction(lease, "ROLLBACK");
      return {Again::kNo, false, refused};
    }
    out.journal = capturing;
    out.replies = std::move(made);
    out.rows = std::move(rows);
    if (!out.rows.empty()) appended = second.Add(kAppendReplies, AppendRepliesParams(out.rows));
  }
  second.AddCommand("COMMIT");
  wrote = reads.Wrote() || save != kNone || appended != kNone;
  const TripStatus status = second.Run();
  if (appended != kNone && second.Result(appended).Rows() > 0) {
    if (!ReadAppendedIds(second.Result(appended), out.rows))
      return {Again::kNo, false, utils::Error("a reply was not stored")};
  }
  if (status == TripStatus::kConnection || status == TripStatus::kTimeout) return {Again::kNo, true, second.Failure()};
  if (Attempt a = FromTrip(status, second); a.retry != Again::kNo || a.status) return a;
  // The row is locked from the read to the commit: it cannot vanish between.
  if (save != kNone && second.Result(save).Rows() == 0)
    return {Again::kNo, false, utils::Error("the player row vanished")};
  return {};
}

// Marks scope's update claimed (a committed change wrote its handled mark).
void SetClaimed(tessera::send::UpdateScope* scope) {
  if (scope) scope->SetClaimed();
}

utils::Status LockedChange(tessera::send::UpdateScope* scope, const LockedKey& key, const UserChange& change) {
  auto pool = PostgresDatabase;
  if (!pool)
    return utils::Error("PostgreSQL is not connected", utils::ErrorKind::kGeneric, utils::ErrorSource::kDatabase);
  bool lineWritten = false;
  int conflicts = 0;
  std::chrono::milliseconds conflictPause{0};  // the first re-run after a conflict comes at once
  OutageWait outage(pool->FailoverWait());
  for (;;) {
    Attempt a;
    {
      auto [lease, err] = pool->Acquire();
      if (err) {
        // No connection could be opened (refused, starting up): waited out
        // like a connection lost; a full pool or a silent server is not.
        if (err->Kind() != utils::ErrorKind::kBroken) return err;
        a = {Again::kOutage, false, err};
      } else {
        std::string txid;
        bool wrote = false;
        bool claimLost = false;
        TxReplies replies;
        try {
          a = ChangeOnce(scope, lease, key, change, lineWritten, txid, wrote, replies, claimLost);
        } catch (const std::exception& e) {
          lease.MarkBroken();
          return utils::Error(Scrubbed(e.what()), utils::ErrorKind::kGeneric, utils::ErrorSource::kDatabase);
        }
        if (a.inDoubt) {
          // The connection went while committing: the change runs again only
          // once the database says its transaction was rolled back; otherwise
          // the answer is what the database did with it.
          lease = PostgresPool::Lease();
          if (!wrote) {
            SetClaimed(scope);
            replies.Committed(scope);
            return utils::Ok();
          }
          bool notSaved = false;
          utils::Status resolved = ResolveInDoubt(txid, *a.status, &notSaved);
          if (!resolved) {
            // The replies' ids came with the lost answer: read back what the
            // transaction stored, so that each is removed once sent.
            const auto unknownId = [&] {
              return std::any_of(replies.rows.begin(), replies.rows.end(), [](const auto& r) { return r.id == 0; });
            };
            if (unknownId()) RecoverAppendedIds(txid, replies.rows);
            SetClaimed(scope);
            // Stored, but not found yet: sent once the store can tell which they are.
            if (unknownId()) {
              replies.InDoubt(txid);
            } else {
              replies.Committed(scope);
            }
            return resolved;
          }
          if (resolved->Kind() == utils::ErrorKind::kInDoubt) {
            // Not known yet: if the commit happened, its replies are stored and
            // the journal sends them once the store can tell.
            replies.InDoubt(txid);
            return resolved;
          }
          // Known to be rolled back (the server went while committing): it
          // changed nothing, its claim included, so it runs again like a
          // change that met the outage earlier. Its replies are given up with
          // this attempt.
          if (!notSaved) return resolved;
          a = {Again::kOutage, false, resolved};
        } else {
          if (claimLost) return utils::Ok();
          if (a.retry == Again::kNo && !a.status) {
            SetClaimed(scope);
            replies.Committed(scope);
          }
          if (a.retry == Again::kNo) return a.status;
        }
      }
    }  // the connection goes back (and the replies the attempt made are given up) before any pause
    if (a.retry == Again::kOutage) {
      if (!outage.Pause()) return a.status;
      continue;
    }
    if (++conflicts >= kChangeAttempts) return a.status;
    std::this_thread::sleep_for(conflictPause);
    conflictPause = conflictPause.count() == 0 ? kOutagePauseFirst : std::min(conflictPause * 2, kOutagePauseMax);
  }
}

}  // namespace
}  // namespace detail

utils::Status ChangeUser(tessera::send::UpdateScope* scope, int64_t tgId, const std::string& name,
                         const UserChange& change) {
  return detail::LockedChange(scope, detail::LockedKey{true, tgId, &name}, change);
}

utils::Status ChangeUserByID(tessera::send::UpdateScope* scope, int64_t userId, const UserChange& change) {
  return detail::LockedChange(scope, detail::LockedKey{false, userId, nullptr}, change);
}

}  // namespace database::psql
