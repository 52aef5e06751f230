// The store's statements: each SQL text as a named constant, prepared by name
// on every pooled connection.
#pragma once

#include <string>

namespace database::psql::detail {

struct Statement {
  const char* name;
  const std::string sql;
  // The name it is prepared under in a pipeline trip, made once.
  const std::string pipelineName = std::string("pl_") + name;
};

// The users columns a read selects, and so the parameters of one users row.
constexpr int kUserColumnCount = 24;

extern const Statement kGetUser;
extern const Statement kGetAllUsers;
extern const Statement kLockUserByTelegramId;
extern const Statement kLockUserById;
extern const Statement kGetPairs;

extern const Statement kLockTelegramId;
extern const Statement kUserExists;
extern const Statement kInsertUser;
extern const Statement kLockTelegramIdIfMissing;
extern const Statement kInsertUserIfMissing;

extern const Statement kGetAllWaifus;
extern const Statement kGetWaifuById;
extern const Statement kGetUserWaifus;
extern const Statement kGetWaifusOfTelegramId;
extern const Statement kCountFreeWaifus;
extern const Statement kFreeWaifusWithRarity;
extern const Statement kClaimWaifu;

extern const Statement kGetAllWorks;
extern const Statement kGetWorkById;

extern const Statement kGetDueUserIds;
extern const Statement kTransactionStatus;

// SaveUser's writes, and the re-insert of a vanished users row.
extern const Statement kSaveUser;
// The write of the users row alone, without the upserts of its associations:
// for a change whose associations are all rows it read in its transaction.
extern const Statement kSaveUserRow;
extern const Statement kReinsertUser;

}  // namespace database::psql::detail
