// The game's store operations over the pool PostgresDatabase. Every statement
// is a named constant (statements.h), prepared once per pooled connection and
// run with parameters; every library exception is caught here and becomes an
// error value carrying the client's message.
#include "database/psql/store.h"

#include <cstdint>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <utility>
#include <vector>

#include "database/postgres.h"
#include "database/psql/exec.h"
#include "database/psql/read.h"
#include "database/psql/statements.h"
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
    pqxx::nontransaction tx(lease.Connection());
    return read(lease, tx, out.value);
  });
  if (out.err) out.value = T{};
  return out;
}

}  // namespace

utils::Error NotFound() { return utils::Error("record not found", utils::ErrorKind::kNotFound); }

utils::Result<User> GetUser(int64_t telegramId) {
  return ReadOnly<User>([&](PostgresPool::Lease& lease, pqxx::nontransaction& tx, User& user) -> utils::Status {
    const Params params{Int(telegramId)};
    const pqxx::result r = Run(lease, tx, kGetUser, params);
    if (r.empty()) {
      DiagnoseNotFound(kGetUser, params);
      return NotFound();
    }
    user = std::move(ReadPlayers(lease, tx, r).front());
    return utils::Ok();
  });
}

utils::Status CreateUser(int64_t tgId, const std::string& name) {
  return WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::work tx(lease.Connection());
    CreateInTx(lease, tx, tgId, name);
    tx.commit();
    return utils::Ok();
  });
}

utils::Result<User> GetOrCreateUser(int64_t tgId, const std::string& name) {
  auto found = GetUser(tgId);
  const bool notFound = found.err && found.err->IsNotFound();
  utils::StdLog(notFound ? "true" : "false");
  if (!notFound) return found;
  if (auto err = CreateUser(tgId, name)) {
    // A commit whose answer was lost may still have made the row.
    auto made = GetUser(tgId);
    if (!made.err) return made;
    return {User{}, err};
  }
  return GetUser(tgId);
}

utils::Result<std::vector<User>> GetAllUsers() {
  return ReadOnly<std::vector<User>>(
      [](PostgresPool::Lease& lease, pqxx::nontransaction& tx, std::vector<User>& users) -> utils::Status {
        users = ReadPlayers(lease, tx, Run(lease, tx, kGetAllUsers, {}));
        return utils::Ok();
      });
}

utils::Status SaveUser(User& user) {
  std::string txid;
  bool inDoubt = false;
  const utils::Status err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    txid.clear();
    try {
      {
        pqxx::work tx(lease.Connection());
        if (auto saved = SaveInTx(lease, tx, user)) txid = *saved;
        tx.commit();
      }
      if (!txid.empty()) return utils::Ok();
      pqxx::work tx(lease.Connection());
      txid = ReinsertInTx(lease, tx, user);
      tx.commit();
      return utils::Ok();
    } catch (const pqxx::in_doubt_error& e) {
      lease.MarkBroken();
      inDoubt = true;
      return ErrorOf(e);
    }
  });
  if (inDoubt && err) return ResolveInDoubt(txid, *err);
  return err;
}

utils::Result<std::vector<Waifu>> GetAllWaifus() {
  return ReadOnly<std::vector<Waifu>>(
      [](PostgresPool::Lease& lease, pqxx::nontransaction& tx, std::vector<Waifu>& waifus) -> utils::Status {
        for (const auto& row : Run(lease, tx, kGetAllWaifus, {})) waifus.push_back(ReadWaifu(row, true));
        return utils::Ok();
      });
}

utils::Result<std::vector<Waifu>> GetUserWaifus(int64_t userId) {
  return ReadOnly<std::vector<Waifu>>(
      [&](PostgresPool::Lease& lease, pqxx::nontransaction& tx, std::vector<Waifu>& waifus) -> utils::Status {
        waifus = ReadUserWaifus(lease, tx, userId);
        return utils::Ok();
      });
}

utils::Result<int64_t> GetFreeWaifusCount() {
  return ReadOnly<int64_t>([](PostgresPool::Lease& lease, pqxx::nontransaction& tx, int64_t& count) -> utils::Status {
    count = ReadFreeWaifusCount(lease, tx);
    return utils::Ok();
  });
}

utils::Result<std::vector<Waifu>> GetFreeWaifusWithRarity(int64_t rarity) {
  return ReadOnly<std::vector<Waifu>>(
      [&](PostgresPool::Lease& lease, pqxx::nontransaction& tx, std::vector<Waifu>& waifus) -> utils::Status {
        waifus = ReadFreeWaifusWithRarity(lease, tx, rarity);
        return utils::Ok();
      });
}

utils::Result<Waifu> GetWaifuById(int64_t id) {
  return ReadOnly<Waifu>([&](PostgresPool::Lease& lease, pqxx::nontransaction& tx, Waifu& waifu) -> utils::Status {
    const pqxx::result r = Run(lease, tx, kGetWaifuById, {Int(id)});
    if (!r.empty()) waifu = ReadWaifu(r[0], true);
    return utils::Ok();
  });
}

utils::Result<std::vector<Work>> GetAllWorks() {
  return ReadOnly<std::vector<Work>>(
      [](PostgresPool::Lease& lease, pqxx::nontransaction& tx, std::vector<Work>& works) -> utils::Status {
        for (const auto& row : Run(lease, tx, kGetAllWorks, {})) works.push_back(ReadWork(row));
        return utils::Ok();
      });
}

utils::Result<Work> GetWorkById(int64_t id) {
  return ReadOnly<Work>([&](PostgresPool::Lease& lease, pqxx::nontransaction& tx, Work& work) -> utils::Status {
    auto found = ReadWorkById(lease, tx, id);
    if (!found) return NotFound();
    work = std::move(*found);
    return utils::Ok();
  });
}

utils::Result<std::vector<DueUser>> GetDueUsers(utils::TimePoint dueAt) {
  return ReadOnly<std::vector<DueUser>>(
      [&](PostgresPool::Lease& lease, pqxx::nontransaction& tx, std::vector<DueUser>& due) -> utils::Status {
        const pqxx::result r = Run(lease, tx, kGetDueUserIds, {FormatTimestamp(dueAt)});
        due.reserve(r.size());
        for (const auto& row : r) due.push_back(DueUser{row[0].as<int64_t>(), row[1].c_str()});
        return utils::Ok();
      });
}

}  // namespace database::psql
