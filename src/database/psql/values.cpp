/*
 * Converts between time points and the text form PostgreSQL uses for them, with no state kept
 * between calls. Writing splits a moment into a day and the remainder within that day. Reading
 * walks the text from left to right with one position, checks the syntax of each field, then the
 * ranges, and only then builds the moment. Both directions raise anything earlier than the zero
 * time to it, so such moments don't survive a round trip.
 */
#include "database/psql/values.h"

#include <cstdio>

namespace database::psql {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The far end that "infinity" reads as: the last moment of year 9999.
constexpr utils::TimePoint kInfinity =
    utils::TimePoint{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}} - microseconds{1};

// Reads exactly n decimal digits from pos. It returns false when the text ends too soon or another
// character appears, and out is written only on success.
bool Digits(std::string_view text, size_t pos, size_t n, int64_t& out) {
  if (pos + n > text.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatTimestamp(utils::TimePoint t) {
  if (t < utils::kZeroTime) t = utils::kZeroTime;
  // Rounding down to the day keeps the remainder from being negative, so the hour, minute and
  // second fields can't come out with a minus sign.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day};
  const auto inDay = t - day;
  const auto h = std::chrono::duration_cast<hours>(inDay);
  const auto m = std::chrono::duration_cast<minutes>(inDay - h);
  const auto s = std::chrono::duration_cast<seconds>(inDay - h - m);
  const auto us = std::chrono::duration_cast<microseconds>(inDay - h - m - s);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld+00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()), static_cast<long long>(us.count()));
  return buf;
}

std::optional<utils::TimePoint> ParseTimestamp(std::string_view text) {
  if (text == "infinity") return kInfinity;
  if (text == "-infinity") return utils::kZeroTime;
  bool bc = false;
  if (text.size() > 3 && text.substr(text.size() - 3) == " BC") {
    bc = true;
    text.remove_suffix(3);
  }
  // The year has four or more digits.
  size_t yearEnd = 0;
  while (yearEnd < text.size() && text[yearEnd] >= '0' && text[yearEnd] <= '9') ++yearEnd;
  // The digit count is checked first because each later field is found by its distance from the
  // end of the year.
  if (yearEnd < 4 || yearEnd > 6) return std::nullopt;
  int64_t year, month, day, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, yearEnd, year)) return std::nullopt;
  size_t pos = yearEnd;
  if (pos >= text.size() || text[pos] != '-' || !Digits(text, pos + 1, 2, month)) return std::nullopt;
  pos += 3;
  if (pos >= text.size() || text[pos] != '-' || !Digits(text, pos + 1, 2, day)) return std::nullopt;
  pos += 3;
  int64_t micros = 0;
  // A date alone is accepted and means midnight.
  if (pos < text.size()) {
    if ((text[pos] != ' ' && text[pos] != 'T') || !Digits(text, pos + 1, 2, hour)) return std::nullopt;
    pos += 3;
    if (pos >= text.size() || text[pos] != ':' || !Digits(text, pos + 1, 2, minute)) return std::nullopt;
    pos += 3;
    if (pos >= text.size() || text[pos] != ':' || !Digits(text, pos + 1, 2, second)) return std::nullopt;
    pos += 3;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      int scale = 100000;
      size_t n = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // The first digit counts 100000 microseconds, so ".5" gives 500000. After six digits scale
        // is 0 and further digits are skipped without rounding.
        if (scale > 0) micros += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
        ++n;
      }
      if (n == 0) return std::nullopt;
    }
  }
  int64_t offsetSeconds = 0;
  if (pos < text.size()) {
    const char sign = text[pos];
    if (sign != '+' && sign != '-') return std::nullopt;
    int64_t oh = 0, om = 0, os = 0;
    if (!Digits(text, pos + 1, 2, oh)) return std::nullopt;
    pos += 3;
    if (pos < text.size()) {
      if (text[pos] != ':' || !Digits(text, pos + 1, 2, om)) return std::nullopt;
      pos += 3;
    }
    if (pos < text.size()) {
      if (text[pos] != ':' || !Digits(text, pos + 1, 2, os)) return std::nullopt;
      pos += 3;
    }
    if (pos != text.size()) return std::nullopt;
    // The sign covers the whole offset: "-03:30" gives -12600 seconds.
    offsetSeconds = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
  }
  // The year before this era is never converted, so month and day go unchecked here.
  if (bc) return utils::kZeroTime;
  // Hour 24 and second 60 pass and roll over: "24:00:00" becomes 00:00:00 of the next day.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month doesn't have, such as February 30.
  if (!ymd.ok()) return std::nullopt;
  // Local time minus offset is UTC: 12:00 at "+05:30" becomes 06:30.
  utils::TimePoint t = utils::TimePoint{std::chrono::sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second} +
                       microseconds{micros} - seconds{offsetSeconds};
  if (t < utils::kZeroTime) t = utils::kZeroTime;
  return t;
}

}  // namespace database::psql
