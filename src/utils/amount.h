// Amount: an exact decimal number, coefficient x 10^exponent. Every money sum,
// BTC sum, price, multiplier and bonus of the game is one. Sums and products
// never round; rounding happens only where a caller asks for an integer part
// or a double.
//
// The coefficient is held as an int64_t while it fits and as a GMP integer
// only when it does not, so ordinary sums never touch the heap. The choice is
// canonical: a coefficient that fits in int64 is always held as one.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "utils/error.h"

namespace utils {

class Amount {
 public:
  // Zero.
  Amount() = default;
  Amount(int64_t coefficient, int32_t exponent) : coefficient_(coefficient), exponent_(exponent) {}
  Amount(mpz_class coefficient, int32_t exponent);

  // Plain decimal text as PostgreSQL returns it for text, numeric, integer and
  // double precision columns: "-12.50", "7", "1.25e-05", "1E+3". Anything else
  // is an error value.
  static Result<Amount> FromString(std::string_view text);
  // The shortest decimal that converts back to the same double (0.25 -> 25e-2).
  // NaN and infinities give zero.
  static Amount FromDouble(double value);
  static Amount FromInt(int64_t value);

  // Exact sum; the result takes the smaller exponent.
  Amount Add(const Amount& other) const;
  // Exact product: coefficients multiplied, exponents added. An exponent that
  // leaves the signed 32-bit range is an error value.
  Result<Amount> Mul(const Amount& other) const;

  // Integer part truncated toward zero; saturates at the int64 limits.
  int64_t IntPart() const;
  // Integer part truncated toward zero when it fits in int64; nothing otherwise.
  std::optional<int64_t> IntPartExact() const;
  // Integer part truncated toward zero as a fresh arbitrary-precision integer.
  mpz_class IntPartBig() const;
  // True when the value has no fractional part, whatever the exponent.
  bool IsInteger() const;
  bool IsNegative() const;
  bool IsZero() const;
  // Plain digits, never exponent notation; trailing fractional zeros dropped:
  // 1.50 -> "1.5", 15.0 -> "15", 15e2 -> "1500", -0.5 -> "-0.5".
  std::string String() const;
  // The nearest double.
  double ToDouble() const;

  // The coefficient as a fresh arbitrary-precision integer.
  mpz_class Coefficient() const;
  int32_t Exponent() const { return exponent_; }

  // Numeric comparison (1.50 == 1.5).
  friend bool operator==(const Amount& a, const Amount& b);
  friend std::strong_ordering operator<=>(const Amount& a, const Amount& b);

 private:
  bool IsSmall() const { return std::holds_alternative<int64_t>(coefficient_); }
  int64_t Small() const { return std::get<int64_t>(coefficient_); }
  const mpz_class& Big() const { return std::get<mpz_class>(coefficient_); }
  int Sign() const;

  // Integer results and the GMP paths of the operations, for coefficients that
  // do not fit or results that overflow int64.
  Amount AddBig(const Amount& other) const;
  mpz_class IntPartBigSlow() const;

  std::variant<int64_t, mpz_class> coefficient_ = int64_t{0};
  int32_t exponent_ = 0;
};

}  // namespace utils
