// Reading rows into the game's records, and the reads shared by the plain
// operations and the locked change.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/postgres.h"
#include "database/psql/rows.h"
#include "database/psql/trip.h"
#include "database/psql/values.h"
#include "utils/error.h"

namespace database::psql::detail {

// Reading rows. A column that cannot be read throws RowError, which the
// operation turns into its error value.

struct RowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One row of a result (trip.h); every value as text.
class RowView {
 public:
  RowView(const PqResult& result, int row) : pq_(&result), row_(row) {}

  bool IsNull(int col) const { return pq_->IsNull(row_, col); }
  std::string_view Text(int col) const { return pq_->Text(row_, col); }
  std::string Name(int col) const { return pq_->Name(col); }

 private:
  const PqResult* pq_;
  int row_;
};

class Fields {
 public:
  Fields(const RowView& row, int start) : row_(row), i_(start) {}

  bool NextIsNull() const { return row_.IsNull(i_); }
  void Skip(int n) { i_ += n; }

  int64_t Int() {
    const int col = i_++;
    return row_.IsNull(col) ? 0 : ParseInt(col);
  }
  std::optional<int64_t> OptInt() {
    const int col = i_++;
    if (row_.IsNull(col)) return std::nullopt;
    return ParseInt(col);
  }
  std::string Text() {
    const int col = i_++;
    return row_.IsNull(col) ? std::string() : std::string(row_.Text(col));
  }
  bool Bool() {
    const int col = i_++;
    if (row_.IsNull(col)) return false;
    const std::string_view v = row_.Text(col);
    return v == "t" || v == "true" || v == "1";
  }
  Amount Amt() {
    const int col = i_++;
    if (row_.IsNull(col)) return Amount();
    auto [value, err] = Amount::FromString(row_.Text(col));
    if (err) throw RowError("column " + row_.Name(col) + ": " + err->Message());
    return value;
  }
  TimePoint Time() {
    const int col = i_++;
    if (row_.IsNull(col)) return utils::kZeroTime;
    auto t = ParseTimestamp(row_.Text(col));
    if (!t) throw RowError("column " + row_.Name(col) + ": not a time stamp: " + std::string(row_.Text(col)));
    return *t;
  }

 private:
  int64_t ParseInt(int col) const {
    const std::string_view v = row_.Text(col);
    int64_t out = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size()) {
      throw RowError("column " + row_.Name(col) + ": not an integer: " + std::string(v));
    }
    return out;
  }

  RowView row_;
  int i_;
};

User ReadPlayer(const RowView& row);
// The users columns alone (a pair row).
User ReadUserRow(const RowView& row);
Waifu ReadWaifu(const RowView& row, bool withOwner);
Work ReadWork(const RowView& row);
// Every row of r as a waifu without its owner.
std::vector<Waifu> WaifusOf(const PqResult& r);
// The player reads of r with their pair rows attached (a second trip, run
// only when some row has a pair). Throws RowError.
utils::Status ReadPlayers(PostgresPool::Lease& lease, const PqResult& r, std::vector<User>& users);

}  // namespace database::psql::detail
