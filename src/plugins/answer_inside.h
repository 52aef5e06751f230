// A player change whose reply is made inside it, once it has decided: the bot
// holds the reply until the change's transaction commits (with the durable
// queue it is written in that transaction, with the update's handled mark),
// so an attempt that is run again or rolled back answers nothing. A change
// that fails answers nothing; its caller reports the error.
#pragma once

#include <functional>
#include <utility>

#include "database/psql/store.h"

namespace plugins {

inline database::psql::UserChange AnswerInside(database::psql::UserChange change, std::function<void()> answer) {
  return
      [change = std::move(change), answer = std::move(answer)](database::psql::UserTx& tx, database::psql::User& user) {
        utils::Result<database::psql::Change> decided = change(tx, user);
        if (!decided.err) answer();
        return decided;
      };
}

}  // namespace plugins
