// The player writes inside a transaction: SaveUser's, the re-insert of a
// vanished row and the creation of a first-time player.
#pragma once

#include <cstdint>
#include <optional>
#include <pqxx/pqxx>
#include <string>

#include "database/postgres.h"
#include "database/psql/exec.h"
#include "database/psql/rows.h"

namespace database::psql::detail {

// The association inserts and the update in tx. Returns the transaction's id
// (see ResolveInDoubt) when the row was updated, nothing when it has vanished.
std::optional<std::string> SaveInTx(PostgresPool::Lease& lease, pqxx::transaction_base& tx, User& user);
// The re-insert of a vanished row; returns the transaction's id.
std::string ReinsertInTx(PostgresPool::Lease& lease, pqxx::transaction_base& tx, const User& user);
// SaveInTx, and ReinsertInTx when the row has vanished; the transaction's id.
std::string WriteInTx(PostgresPool::Lease& lease, pqxx::transaction_base& tx, User& user);
// The parameters of kSaveUser for user, after setting its key fields from
// its present associations (SaveUser's rule).
Params SaveUserParams(User& user);
// The parameters of the per-Telegram-id creation lock.
Params TelegramLockParams(int64_t tgId);

// Inserts the new player of tgId in tx unless one exists; the advisory lock
// keeps two creators of one Telegram id apart even without a unique index.
void CreateInTx(PostgresPool::Lease& lease, pqxx::transaction_base& tx, int64_t tgId, const std::string& name);

}  // namespace database::psql::detail
