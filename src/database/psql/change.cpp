// The locked read-change-write of one player, with its retries.
#include <exception>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <utility>

#include "database/database.h"
#include "database/postgres.h"
#include "database/psql/exec.h"
#include "database/psql/read.h"
#include "database/psql/statements.h"
#include "database/psql/store.h"
#include "database/psql/write.h"
#include "utils/stdlog.h"

namespace database::psql {

namespace detail {
namespace {

// ---------------------------------------------------------------------------
// The reads of a locked change, on its transaction.

class TxReads final : public UserTx {
 public:
  TxReads(PostgresPool::Lease& lease, pqxx::transaction_base& tx) : lease_(lease), tx_(tx) {}

  utils::Result<std::vector<Waifu>> GetUserWaifus(int64_t userId) override {
    return Guard<std::vector<Waifu>>([&] { return ReadUserWaifus(lease_, tx_, userId); });
  }
  utils::Result<int64_t> GetFreeWaifusCount() override {
    return Guard<int64_t>([&] { return ReadFreeWaifusCount(lease_, tx_); });
  }
  utils::Result<std::vector<Waifu>> GetFreeWaifusWithRarity(int64_t rarity) override {
    return Guard<std::vector<Waifu>>([&] { return ReadFreeWaifusWithRarity(lease_, tx_, rarity); });
  }
  utils::Result<Work> GetWorkById(int64_t id) override {
    auto result = Guard<std::optional<Work>>([&] { return ReadWorkById(lease_, tx_, id); });
    if (result.err) return {{}, result.err};
    if (!result.value) return {{}, NotFound()};
    return {std::move(*result.value), utils::Ok()};
  }
  utils::Result<bool> ClaimWaifu(int64_t waifuId, int64_t ownerId) override {
    wrote_ = true;
    return Guard<bool>([&] { return Run(lease_, tx_, kClaimWaifu, {Int(waifuId), Int(ownerId)}).affected_rows() == 1; });
  }
  // Whether a statement that writes was sent.
  bool Wrote() const { return wrote_; }

  // The first failure of a read, if any: the transaction is unusable after it.
  const utils::Status& Failure() const { return failure_; }
  bool RetryWanted() const { return retry_; }
  bool Broken() const { return broken_; }

 private:
  template <class T, class F>
  utils::Result<T> Guard(F&& f) {
    if (failure_) return {{}, failure_};
    try {
      return {f(), utils::Ok()};
    } catch (const pqxx::statement_completion_unknown& e) {
      failure_ = ErrorOf(e);
    } catch (const pqxx::transaction_rollback& e) {
      failure_ = ErrorOf(e);
      retry_ = true;
    } catch (const pqxx::broken_connection& e) {
      failure_ = ErrorOf(e);
      retry_ = true;
      broken_ = true;
    } catch (const std::exception& e) {
      failure_ = ErrorOf(e);
    }
    return {{}, failure_};
  }

  PostgresPool::Lease& lease_;
  pqxx::transaction_base& tx_;
  utils::Status failure_;
  bool retry_ = false;
  bool broken_ = false;
  bool wrote_ = false;
};

// ---------------------------------------------------------------------------
// The locked change.

struct LockedKey {
  bool byTelegramId;
  int64_t value;
  const std::string* name;  // for creation, by Telegram id only
};

std::optional<User> ReadLocked(PostgresPool::Lease& lease, pqxx::transaction_base& tx, const LockedKey& key) {
  const Statement& stmt = key.byTelegramId ? kLockUserByTelegramId : kLockUserById;
  const pqxx::result r = Run(lease, tx, stmt, {Int(key.value)});
  if (r.empty()) return std::nullopt;
  auto users = ReadPlayers(lease, tx, r);
  return std::move(users.front());
}

// One attempt's outcome: done (with its status) or to be tried again.
struct Attempt {
  bool retry = false;
  utils::Status status;
};

// txid receives the id of a transaction that wrote the row, wrote whether the
// change wrote anything at all: what an in-doubt commit is resolved by.
Attempt ChangeOnce(PostgresPool::Lease& lease, const LockedKey& key, const UserChange& change, bool& lineWritten,
                   std::string& txid, bool& wrote) {
  std::optional<pqxx::work> txSlot(std::in_place, lease.Connection());
  std::optional<User> user = ReadLocked(lease, *txSlot, key);
  if (key.byTelegramId) {
    if (!lineWritten) {
      utils::StdLog(user ? "false" : "true");
      lineWritten = true;
    }
    if (!user) {
      // A first-time player is created in a transaction of its own, as
      // GetOrCreateUser does, so a change that fails afterwards keeps the row.
      CreateInTx(lease, *txSlot, key.value, *key.name);
      try {
        txSlot->commit();
      } catch (const pqxx::in_doubt_error& e) {
        // Creating is "insert unless present" under the lock, so running it
        // again is safe whatever became of this commit.
        lease.MarkBroken();
        return {true, ErrorOf(e)};
      }
      txSlot.reset();
      txSlot.emplace(lease.Connection());
      user = ReadLocked(lease, *txSlot, key);
      if (!user) return {false, NotFound()};
    }
  } else if (!user) {
    DiagnoseNotFound(kLockUserById, {Int(key.value)});
    return {false, NotFound()};
  }
  pqxx::work& tx = *txSlot;

  TxReads reads(lease, tx);
  utils::Result<Change> decided;
  try {
    decided = change(reads, *user);
  } catch (const std::exception& e) {
    decided.err = utils::Error(e.what());
  } catch (...) {
    decided.err = utils::Error("the change of the player failed");
  }
  if (reads.RetryWanted()) {
    if (reads.Broken()) lease.MarkBroken();
    return {true, reads.Failure()};
  }
  if (decided.err) return {false, decided.err};
  if (reads.Failure()) return {false, reads.Failure()};
  if (decided.value == Change::kSave) txid = WriteInTx(lease, tx, *user);
  wrote = wrote || reads.Wrote();
  tx.commit();
  return {false, utils::Ok()};
}

utils::Status LockedChange(const LockedKey& key, const UserChange& change) {
  auto pool = PostgresDatabase;
  if (!pool) return utils::Error("PostgreSQL is not connected");
  bool lineWritten = false;
  utils::Status last;
  for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
    auto [lease, err] = pool->Acquire();
    if (err) return err;
    std::string txid;
    bool wrote = false;
    try {
      Attempt a = ChangeOnce(lease, key, change, lineWritten, txid, wrote);
      if (!a.retry) return a.status;
      last = a.status;
    } catch (const pqxx::in_doubt_error& e) {
      // The connection went while committing: never run the change again;
      // answer what the database did with this transaction.
      lease.MarkBroken();
      lease = PostgresPool::Lease();
      if (!wrote && txid.empty()) return utils::Ok();
      return ResolveInDoubt(txid, ErrorOf(e));
    } catch (const pqxx::statement_completion_unknown& e) {
      return ErrorOf(e);
    } catch (const pqxx::transaction_rollback& e) {
      last = ErrorOf(e);
    } catch (const pqxx::broken_connection& e) {
      lease.MarkBroken();
      last = ErrorOf(e);
    } catch (const std::exception& e) {
      return ErrorOf(e);
    }
  }
  return last;
}

}  // namespace
}  // namespace detail

utils::Status ChangeUser(int64_t tgId, const std::string& name, const UserChange& change) {
  return detail::LockedChange(detail::LockedKey{true, tgId, &name}, change);
}

utils::Status ChangeUserByID(int64_t userId, const UserChange& change) {
  return detail::LockedChange(detail::LockedKey{false, userId, nullptr}, change);
}

}  // namespace database::psql
