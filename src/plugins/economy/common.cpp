/*
 * Formats text, rounds durations and does bounded integer arithmetic for the Economy commands and
 * rules. The functions keep no state between calls.
 */
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "plugins/economy/common.h"

namespace plugins::economy {

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // This first call just measures. It uses up its argument list, hence the copy; a negative size
  // (a format error) or zero gives an empty string.
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (size > 0) {
    // One extra byte holds the terminating zero that vsnprintf writes; the second resize cuts it
    // off.
    out.resize(static_cast<size_t>(size) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(size));
  }
  va_end(args);
  return out;
}

int64_t RoundedSeconds(std::chrono::microseconds left) {
  const double seconds = std::chrono::duration<double>(left).count();
  return static_cast<int64_t>(std::round(seconds));
}

std::string Join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

utils::Error MissingGroupError() { return utils::Error("группа игрока не найдена"); }
utils::Error MissingWorkError() { return utils::Error("работа игрока не найдена"); }

}  // namespace plugins::economy
