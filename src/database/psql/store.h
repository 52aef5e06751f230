// Every query the game makes on its tables, over the pool PostgresDatabase.
// Each returns fresh rows that belong to the caller, and an error value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "database/psql/rows.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace tessera::send {
class UpdateScope;  // tessera/durability/reply_capture.h
}  // namespace tessera::send

namespace database::psql {

// The store's not-found error: message "record not found".
utils::Error NotFound();

utils::Result<User> GetUser(int64_t telegramId);
utils::Status CreateUser(int64_t tgId, const std::string& name);
// Writes the "YYYY/MM/DD hh:mm:ss true|false" line to standard error. Never
// creates two rows for one Telegram id.
utils::Result<User> GetOrCreateUser(int64_t tgId, const std::string& name);
utils::Result<std::vector<User>> GetAllUsers();
// The whole-row write; sets the key fields from the present associations.
utils::Status SaveUser(User& user);
// (level, needXp): the level of userXp and the experience where the next begins.
std::pair<int64_t, int64_t> CountLevel(int64_t userXp);

utils::Result<std::vector<Waifu>> GetAllWaifus();
utils::Result<std::vector<Waifu>> GetUserWaifus(int64_t userId);
utils::Result<int64_t> GetFreeWaifusCount();
utils::Result<std::vector<Waifu>> GetFreeWaifusWithRarity(int64_t rarity);
// The empty waifu and no error for an unknown id.
utils::Result<Waifu> GetWaifuById(int64_t id);
utils::Result<std::vector<Work>> GetAllWorks();
utils::Result<Work> GetWorkById(int64_t id);

// Reads inside the transaction of a locked change (see ChangeUser), on its
// connection, so a change never needs a second pooled connection.
class UserTx {
 public:
  virtual ~UserTx() = default;
  virtual utils::Result<std::vector<Waifu>> GetUserWaifus(int64_t userId) = 0;
  virtual utils::Result<int64_t> GetFreeWaifusCount() = 0;
  virtual utils::Result<std::vector<Waifu>> GetFreeWaifusWithRarity(int64_t rarity) = 0;
  virtual utils::Result<Work> GetWorkById(int64_t id) = 0;
  // Gives the waifu to ownerId if it is still free; false when it is not.
  virtual utils::Result<bool> ClaimWaifu(int64_t waifuId, int64_t ownerId) = 0;
};

enum class Change {
  kSave,     // write the row (SaveUser's writes) and commit
  kDiscard,  // write nothing; commit what tx did (nothing, usually)
};

// Runs on the player row in memory while its users row is locked (FOR UPDATE)
// for the transaction. An error rolls everything back and is returned.
using UserChange = std::function<utils::Result<Change>(UserTx& tx, User& user)>;

// The locked read-change-write of one player: loads the player of tgId,
// creating it first as GetOrCreateUser does (with its standard-error line),
// runs change and, on kSave, writes the row in the same transaction. Two
// changes of one player, in any threads or processes, never interleave.
// scope is the update's whose task runs the change (the executor's
// db.Scope; null outside any update, as in the passive pass): the bot's
// replies made inside change with that scope go out only once it has
// committed: they wait in a capture the change opens in the scope
// (tessera/durability/reply_capture.h) and, with the durable reply queue, are
// stored in the change's own transaction, after the update's claim (its
// handled mark) that the transaction writes first; a change rolled back or
// run again sends none of its attempt's replies. Replies made outside any
// change are stored by the reply journal's writer; with a null scope nothing
// is captured or claimed.
utils::Status ChangeUser(tessera::send::UpdateScope* scope, int64_t tgId, const std::string& name,
                         const UserChange& change);

// The same for an existing player row by its id (no creation; not-found error).
utils::Status ChangeUserByID(tessera::send::UpdateScope* scope, int64_t userId, const UserChange& change);

// A candidate of one passive-income pass: the users row's id and its version,
// which changes whenever the row is written.
struct DueUser {
  int64_t ID = 0;
  std::string Version;
};

// The players whose keys name a business, a maid or a miner and whose
// IncomeTime is at or before dueAt: the candidates of one passive-income pass.
utils::Result<std::vector<DueUser>> GetDueUsers(utils::TimePoint dueAt);

}  // namespace database::psql
