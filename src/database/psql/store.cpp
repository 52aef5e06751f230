// The game's store operations over the pool PostgresDatabase. Every statement
// is a named constant (statements.h), prepared once per pooled connection and
// run with parameters in a bounded round trip (trip.h); every failure becomes
// an error value carrying the client's message.
#include "database/psql/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/postgres.h"
#include "database/psql/exec.h"
#include "database/psql/read.h"
#include "database/psql/statements.h"
#include "database/psql/trip.h"
#include "database/psql/values.h"
#include "database/psql/write.h"
#include "utils/stdlog.h"

namespace database::psql {

using namespace detail;

namespace {

// One read-only operation on a pooled connection. read fills the value; it is
// reset before every attempt and left empty whenever an error comes back.
template <class T, class Read>
utils::Result<T> ReadOnly(Read read) {
  utils::Result<T> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    out.value = T{};
    return read(lease, out.value);
  });
  if (out.err) out.value = T{};
  return out;
}

// One statement's rows read into a list by readRow.
template <class T, class ReadRow>
utils::Result<std::vector<T>> ReadList(const Statement& stmt, const Params& params, ReadRow readRow) {
  return ReadOnly<std::vector<T>>([&](PostgresPool::Lease& lease, std::vector<T>& list) -> utils::Status {
    PqResult r;
    if (auto err = RunOne(lease, stmt, params, r)) return err;
    list.reserve(static_cast<size_t>(r.Rows()));
    for (int i = 0; i < r.Rows(); ++i) list.push_back(readRow(RowView(r, i)));
    return utils::Ok();
  });
}

// The first trip of a write, which opens its transaction: BEGIN and the
// statement, whose answer (with the transaction's id) arrives before any
// COMMIT is sent. A lost connection here has committed nothing (kBroken, and
// WithConnection tries again).
utils::Status BeginAndWrite(PostgresPool::Lease& lease, const Statement& stmt, const Params& params, PqResult& out) {
  Trip trip(lease);
  trip.AddCommand("BEGIN");
  const size_t at = trip.Add(stmt, params);
  if (trip.Run() != TripStatus::kOk) return trip.Failure();
  out = trip.TakeResult(at);
  return utils::Ok();
}

// The COMMIT of a write. A commit without an answer is in doubt: kInDoubt,
// for the caller to resolve by the transaction's id.
utils::Status Commit(PostgresPool::Lease& lease) {
  Trip trip(lease);
  trip.AddCommand("COMMIT");
  const TripStatus status = trip.Run();
  if (status == TripStatus::kOk) return utils::Ok();
  if (status == TripStatus::kConnection || status == TripStatus::kTimeout) {
    return utils::Error(trip.Error(), utils::ErrorKind::kInDoubt, utils::ErrorSource::kDatabase);
  }
  return trip.Failure();
}

// Ends a transaction the write will not commit.
void Rollback(PostgresPool::Lease& lease) {
  Trip trip(lease);
  trip.AddCommand("ROLLBACK");
  if (trip.Run() != TripStatus::kOk) lease.MarkBroken();
}

}  // namespace

utils::Error NotFound() { return utils::Error("record not found", utils::ErrorKind::kNotFound); }

utils::Result<User> GetUser(int64_t telegramId) {
  return ReadOnly<User>([&](PostgresPool::Lease& lease, User& user) -> utils::Status {
    const Params params{Int(telegramId)};
    PqResult r;
    if (auto err = RunOne(lease, kGetUser, params, r)) return err;
    if (r.Rows() == 0) {
      DiagnoseNotFound(kGetUser, params);
      return NotFound();
    }
    std::vector<User> users;
    if (auto err = ReadPlayers(lease, r, users)) return err;
    user = std::move(users.front());
    return utils::Ok();
  });
}

utils::Status CreateUser(int64_t tgId, const std::string& name) {
  // The advisory lock keeps two creators of one Telegram id apart even
  // without a unique index; the insert makes the row unless it exists, so
  // running this again after a lost connection creates no second row.
  return WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    Trip trip(lease);
    trip.AddCommand("BEGIN");
    Params lock = TelegramLockParams(tgId);
    lock.emplace_back(Int(tgId));
    trip.Add(kLockTelegramIdIfMissing, lock);
    trip.Add(kInsertUserIfMissing, {Int(tgId), name});
    trip.AddCommand("COMMIT");
    if (trip.Run() != TripStatus::kOk) return trip.Failure();
    return utils::Ok();
  });
}

utils::Result<User> GetOrCreateUser(int64_t tgId, const std::string& name) {
  auto found = GetUser(tgId);
  const bool notFound = found.err && found.err->IsNotFound();
  utils::StdLog(notFound ? "true" : "false");
  if (!notFound) return found;
  if (auto err = CreateUser(tgId, name)) {
    // The database did not answer in time: the caller has waited enough.
    if (err->Kind() == utils::ErrorKind::kTimeout) return {User{}, err};
    // A commit whose answer was lost may still have made the row.
    auto made = GetUser(tgId);
    if (!made.err) return made;
    return {User{}, err};
  }
  return GetUser(tgId);
}

utils::Result<std::vector<User>> GetAllUsers() {
  return ReadOnly<std::vector<User>>([](PostgresPool::Lease& lease, std::vector<User>& users) -> utils::Status {
    PqResult r;
    if (auto err = RunOne(lease, kGetAllUsers, {}, r)) return err;
    return ReadPlayers(lease, r, users);
  });
}

utils::Status SaveUser(User& user) {
  // Steps: the association inserts and the update in one transaction, the
  // re-insert of a vanished row in a second one. Each commit goes in a trip
  // of its own, after the answer that carries the transaction's id.
  std::string txid;
  const utils::Status err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    txid.clear();
    PqResult saved;
    if (auto failed = BeginAndWrite(lease, kSaveUser, SaveUserParams(user), saved)) return failed;
    if (saved.Rows() > 0) {
      txid = std::string(saved.Text(0, 1));
      return Commit(lease);
    }
    // The row has vanished: the associations put back so far are committed,
    // and the row itself is inserted again in a transaction of its own.
    if (auto failed = Commit(lease)) return failed;
    PqResult reinserted;
    if (auto failed = BeginAndWrite(lease, kReinsertUser, ReinsertUserParams(user), reinserted)) return failed;
    if (reinserted.Rows() == 0) {
      Rollback(lease);
      return utils::Error("the player row could not be written back", utils::ErrorKind::kGeneric,
                          utils::ErrorSource::kDatabase);
    }
    txid = std::string(reinserted.Text(0, 0));
    return Commit(lease);
  });
  if (err && err->Kind() == utils::ErrorKind::kInDoubt) return ResolveInDoubt(txid, *err);
  return err;
}

utils::Result<std::vector<Waifu>> GetAllWaifus() {
  return ReadList<Waifu>(kGetAllWaifus, {}, [](const RowView& row) { return ReadWaifu(row, true); });
}

utils::Result<std::vector<Waifu>> GetUserWaifus(int64_t userId) {
  return ReadList<Waifu>(kGetUserWaifus, {Int(userId)}, [](const RowView& row) { return ReadWaifu(row, false); });
}

utils::Result<int64_t> GetFreeWaifusCount() {
  return ReadOnly<int64_t>([](PostgresPool::Lease& lease, int64_t& count) -> utils::Status {
    PqResult r;
    if (auto err = RunOne(lease, kCountFreeWaifus, {}, r)) return err;
    count = Fields(RowView(r, 0), 0).Int();
    return utils::Ok();
  });
}

utils::Result<std::vector<Waifu>> GetFreeWaifusWithRarity(int64_t rarity) {
  return ReadList<Waifu>(kFreeWaifusWithRarity, {Int(rarity)},
                         [](const RowView& row) { return ReadWaifu(row, false); });
}

utils::Result<Waifu> GetWaifuById(int64_t id) {
  return ReadOnly<Waifu>([&](PostgresPool::Lease& lease, Waifu& waifu) -> utils::Status {
    PqResult r;
    if (auto err = RunOne(lease, kGetWaifuById, {Int(id)}, r)) return err;
    if (r.Rows() > 0) waifu = ReadWaifu(RowView(r, 0), true);
    return utils::Ok();
  });
}

utils::Result<std::vector<Work>> GetAllWorks() {
  return ReadList<Work>(kGetAllWorks, {}, [](const RowView& row) { return ReadWork(row); });
}

utils::Result<Work> GetWorkById(int64_t id) {
  return ReadOnly<Work>([&](PostgresPool::Lease& lease, Work& work) -> utils::Status {
    const Params params{Int(id)};
    PqResult r;
    if (auto err = RunOne(lease, kGetWorkById, params, r)) return err;
    if (r.Rows() == 0) {
      DiagnoseNotFound(kGetWorkById, params);
      return NotFound();
    }
    work = ReadWork(RowView(r, 0));
    return utils::Ok();
  });
}

utils::Result<std::vector<DueUser>> GetDueUsers(utils::TimePoint dueAt) {
  return ReadList<DueUser>(kGetDueUserIds, {FormatTimestamp(dueAt)}, [](const RowView& row) {
    Fields f(row, 0);
    const int64_t id = f.Int();
    return DueUser{id, f.Text()};
  });
}

}  // namespace database::psql
