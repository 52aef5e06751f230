// The parameters of the player writes: SaveUser's and the re-insert of a
// vanished row.
#pragma once

#include <cstdint>
#include <string>

#include "database/postgres.h"
#include "database/psql/exec.h"
#include "database/psql/rows.h"

namespace database::psql::detail {

// The parameters of kSaveUser for user, after setting its key fields from
// its present associations (SaveUser's rule).
Params SaveUserParams(User& user);
// The parameters of kSaveUserRow: the same key rule, the users row only.
Params SaveUserRowParams(User& user);
// The parameters of the per-Telegram-id creation lock.
Params TelegramLockParams(int64_t tgId);

// The parameters of kReinsertUser: every users column, id first.
Params ReinsertUserParams(const User& user);

}  // namespace database::psql::detail
