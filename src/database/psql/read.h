// Reading rows into the game's records, and the reads shared by the plain
// operations and the locked change.
#pragma once

#include <cstdint>
#include <optional>
#include <pqxx/pqxx>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/postgres.h"
#include "database/psql/rows.h"
#include "database/psql/values.h"

namespace database::psql::detail {

// Reading rows. A column that cannot be read throws RowError, which the
// operation turns into its error value.

struct RowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Fields {
 public:
  Fields(const pqxx::row& row, int start) : row_(row), i_(start) {}

  bool NextIsNull() const { return row_[i_].is_null(); }
  void Skip(int n) { i_ += n; }

  int64_t Int() {
    const auto& f = row_[i_++];
    return f.is_null() ? 0 : f.as<int64_t>();
  }
  std::optional<int64_t> OptInt() {
    const auto& f = row_[i_++];
    if (f.is_null()) return std::nullopt;
    return f.as<int64_t>();
  }
  std::string Text() {
    const auto& f = row_[i_++];
    return f.is_null() ? std::string() : std::string(f.c_str(), f.size());
  }
  bool Bool() {
    const auto& f = row_[i_++];
    return !f.is_null() && f.as<bool>();
  }
  Amount Amt() {
    const auto& f = row_[i_++];
    if (f.is_null()) return Amount();
    auto [value, err] = Amount::FromString(std::string_view(f.c_str(), f.size()));
    if (err) throw RowError("column " + std::string(f.name()) + ": " + err->Message());
    return value;
  }
  TimePoint Time() {
    const auto& f = row_[i_++];
    if (f.is_null()) return utils::kZeroTime;
    auto t = ParseTimestamp(std::string_view(f.c_str(), f.size()));
    if (!t) throw RowError("column " + std::string(f.name()) + ": not a time stamp: " + f.c_str());
    return *t;
  }

 private:
  const pqxx::row& row_;
  int i_;
};

User ReadPlayer(const pqxx::row& row);
Waifu ReadWaifu(const pqxx::row& row, bool withOwner);
Work ReadWork(const pqxx::row& row);
// The player reads with their pair rows attached (the second statement, run
// only when some row has a pair).
std::vector<User> ReadPlayers(PostgresPool::Lease& lease, pqxx::transaction_base& tx, const pqxx::result& r);

// These throw.
std::vector<Waifu> ReadUserWaifus(PostgresPool::Lease& lease, pqxx::transaction_base& tx, int64_t userId);
int64_t ReadFreeWaifusCount(PostgresPool::Lease& lease, pqxx::transaction_base& tx);
std::vector<Waifu> ReadFreeWaifusWithRarity(PostgresPool::Lease& lease, pqxx::transaction_base& tx, int64_t rarity);
// The job of id, or nothing (with its diagnostic line).
std::optional<Work> ReadWorkById(PostgresPool::Lease& lease, pqxx::transaction_base& tx, int64_t id);

}  // namespace database::psql::detail
