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

// ---------------------------------------------------------------------------
// The operations.

utils::Error NotFound() { return utils::Error("record not found", utils::ErrorKind::kNotFound); }

utils::Result<User> GetUser(int64_t telegramId) {
  utils::Result<User> out;
  auto err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    const Params params{Int(telegramId)};
    const pqxx::result r = Run(lease, tx, kGetUser, params);
    if (r.empty()) {
      DiagnoseNotFound(kGetUser, params);
      return NotFound();
    }
    out.value = std::move(ReadPlayers(lease, tx, r).front());
    return utils::Ok();
  });
  if (err) return {User{}, err};
  return out;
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
  if (auto err = CreateUser(tgId, name)) return {User{}, err};
  return GetUser(tgId);
}

utils::Result<std::vector<User>> GetAllUsers() {
  utils::Result<std::vector<User>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value = ReadPlayers(lease, tx, Run(lease, tx, kGetAllUsers, {}));
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

utils::Status SaveUser(User& user) {
  return WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    bool updated = false;
    {
      pqxx::work tx(lease.Connection());
      updated = SaveInTx(lease, tx, user);
      tx.commit();
    }
    if (updated) return utils::Ok();
    pqxx::work tx(lease.Connection());
    ReinsertInTx(lease, tx, user);
    tx.commit();
    return utils::Ok();
  });
}

utils::Result<std::vector<Waifu>> GetAllWaifus() {
  utils::Result<std::vector<Waifu>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value.clear();
    for (const auto& row : Run(lease, tx, kGetAllWaifus, {})) out.value.push_back(ReadWaifu(row, true));
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

utils::Result<std::vector<Waifu>> GetUserWaifus(int64_t userId) {
  utils::Result<std::vector<Waifu>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value = ReadUserWaifus(lease, tx, userId);
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

utils::Result<int64_t> GetFreeWaifusCount() {
  utils::Result<int64_t> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value = ReadFreeWaifusCount(lease, tx);
    return utils::Ok();
  });
  if (out.err) out.value = 0;
  return out;
}

utils::Result<std::vector<Waifu>> GetFreeWaifusWithRarity(int64_t rarity) {
  utils::Result<std::vector<Waifu>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value = ReadFreeWaifusWithRarity(lease, tx, rarity);
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

utils::Result<Waifu> GetWaifuById(int64_t id) {
  utils::Result<Waifu> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    const pqxx::result r = Run(lease, tx, kGetWaifuById, {Int(id)});
    if (!r.empty()) out.value = ReadWaifu(r[0], true);
    return utils::Ok();
  });
  if (out.err) out.value = Waifu{};
  return out;
}

utils::Result<std::vector<Work>> GetAllWorks() {
  utils::Result<std::vector<Work>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    out.value.clear();
    for (const auto& row : Run(lease, tx, kGetAllWorks, {})) out.value.push_back(ReadWork(row));
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

utils::Result<Work> GetWorkById(int64_t id) {
  utils::Result<Work> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    auto work = ReadWorkById(lease, tx, id);
    if (!work) return NotFound();
    out.value = std::move(*work);
    return utils::Ok();
  });
  if (out.err) out.value = Work{};
  return out;
}

utils::Result<std::vector<int64_t>> GetDueUserIDs(utils::TimePoint dueAt) {
  utils::Result<std::vector<int64_t>> out;
  out.err = WithConnection([&](PostgresPool::Lease& lease) -> utils::Status {
    pqxx::nontransaction tx(lease.Connection());
    const pqxx::result r = Run(lease, tx, kGetDueUserIds, {FormatTimestamp(dueAt)});
    out.value.reserve(r.size());
    for (const auto& row : r) out.value.push_back(row[0].as<int64_t>());
    return utils::Ok();
  });
  if (out.err) out.value.clear();
  return out;
}

}  // namespace database::psql
