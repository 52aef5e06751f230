// Display of numbers: grouped with "'" between groups of three digits, and the
// short form that names the order of magnitude with a Russian word.
#pragma once

#include <gmpxx.h>

#include <map>
#include <string>
#include <string_view>

#include "utils/amount.h"
#include "utils/error.h"

namespace utils {

// Number of three-digit groups after the leading one -> abbreviated word (1..13).
extern const std::map<int, std::string> NumberNames;

// How many times n can be divided by b before it falls below b (n >= 0, b >= 2).
int oom(const mpz_class& n, const mpz_class& b);

// 1234 -> "1'234", -1234 -> "-1'234". Works on its own copy.
std::string BigComma(const mpz_class& b);
std::string BigComma(int64_t b);

// 1234567.5 -> "1'234'567.5". On the fractional path it also writes the amount's
// text form and a line break to standard output.
std::string DecimalComma(const Amount& d);

// The text form of an amount -> "(1 млн.)", "(500 )". Text that is not a
// number gives the parse error.
Result<std::string> Short(std::string_view n);

}  // namespace utils
