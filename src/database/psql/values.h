// Time stamps as the store exchanges them with PostgreSQL: text in UTC with
// microseconds, the zero time included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/clock.h"

namespace database::psql {

// "YYYY-MM-DD hh:mm:ss.ffffff+00"; a moment before the zero time is written
// as the zero time.
std::string FormatTimestamp(utils::TimePoint t);

// PostgreSQL's ISO output: "YYYY-MM-DD hh:mm:ss[.f...][±hh[:mm[:ss]]][ BC]",
// or "infinity" / "-infinity". Without an offset the text is taken as UTC;
// "-infinity" and dates before the zero time read as the zero time. Nothing
// for any other text.
std::optional<utils::TimePoint> ParseTimestamp(std::string_view text);

}  // namespace database::psql
