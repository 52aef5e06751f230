// Small store changes and connection strings the PostgreSQL tests share.
#pragma once

#include <cstdint>
#include <string>

#include "database/psql/store.h"
#include "utils/amount.h"

namespace testsupport {

// A change that sets the player's balance to value and saves the row.
inline database::psql::UserChange SetBalance(int64_t value) {
  return [value](database::psql::UserTx&, database::psql::User& user) -> utils::Result<database::psql::Change> {
    user.Balance = utils::Amount::FromInt(value);
    return {database::psql::Change::kSave, utils::Ok()};
  };
}

// The port of "postgresql://user@127.0.0.1:PORT/db?...".
inline int PortOf(const std::string& dsn) {
  const size_t colon = dsn.find(':', dsn.find('@'));
  return std::stoi(dsn.substr(colon + 1));
}

// dsn with its port replaced by port.
inline std::string WithPort(const std::string& dsn, int port) {
  const size_t colon = dsn.find(':', dsn.find('@'));
  const size_t slash = dsn.find('/', colon);
  return dsn.substr(0, colon + 1) + std::to_string(port) + dsn.substr(slash);
}

}  // namespace testsupport
