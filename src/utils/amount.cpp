/*
 * Exact decimal arithmetic on a GMP integer coefficient times a power of ten, so 12.50 is held as
 * 1250 and -2. Parsing and arithmetic build new values and leave their operands unchanged;
 * trailing zeros stay in the coefficient and are dropped only when printing. One number can
 * therefore have several forms, and comparison goes by value instead of by fields. Exponents are
 * worked out in 64 bits and checked against the 32-bit range before they are stored. Conversions
 * to int64 saturate, and those from double turn what has no decimal value into zero.
 */
#include "utils/amount.h"

#include <gmp.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace utils {
namespace {

constexpr int64_t kMinExponent = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxExponent = std::numeric_limits<int32_t>::max();
// Exponent digits are read up to this magnitude; anything larger cannot fit
// in int32 even after the fractional digits are taken off.
constexpr int64_t kExponentReadLimit = int64_t{1} << 40;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error ParseError(std::string_view text) { return Error("can't convert " + std::string(text) + " to decimal"); }

// The result has n + 1 digits, so time and memory grow with n; several callers rule out needless
// large shifts first.
mpz_class PowerOfTen(uint64_t n) {
  mpz_class result;
  mpz_ui_pow_ui(result.get_mpz_t(), 10, n);
  return result;
}

// Number of decimal digits of |c|, possibly one too many (GMP's estimate).
int64_t DigitsEstimate(const mpz_class& c) { return static_cast<int64_t>(mpz_sizeinbase(c.get_mpz_t(), 10)); }

// |a| compared with |b| for non-zero values, without building huge powers of
// ten when the magnitudes are far apart.
int CompareMagnitude(const Amount& a, const Amount& b) {
  // Digits plus exponent place the leading digit. Each estimate may be one too high, so only a gap
  // of 2 or more settles the order; a gap of 1 needs the exact comparison below.
  const int64_t ma = DigitsEstimate(a.Coefficient()) + a.Exponent();
  const int64_t mb = DigitsEstimate(b.Coefficient()) + b.Exponent();
  if (ma - mb >= 2) return 1;
  if (mb - ma >= 2) return -1;
  // The exponents now differ by no more than the coefficients' lengths.
  mpz_class ca = abs(a.Coefficient());
  mpz_class cb = abs(b.Coefficient());
  // Scales the side with the higher exponent down to the other's: for 2 and 1.5, 2 becomes 20 at
  // exponent -1 and is compared with 15.
  if (a.Exponent() > b.Exponent()) {
    ca *= PowerOfTen(static_cast<uint64_t>(int64_t{a.Exponent()} - b.Exponent()));
  } else if (b.Exponent() > a.Exponent()) {
    cb *= PowerOfTen(static_cast<uint64_t>(int64_t{b.Exponent()} - a.Exponent()));
  }
  return cmp(ca, cb);
}

}  // namespace

Amount::Amount(mpz_class coefficient, int32_t exponent) : coefficient_(std::move(coefficient)), exponent_(exponent) {}

// Reads sign, digits with at most one point, and an optional exponent. "-12.50e1" gives digits
// 1250, two of them fractional, and exponent 1 - 2 = -1, so -1250 at -1, which is -125.
Result<Amount> Amount::FromString(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  int64_t fractionDigits = 0;
  bool seenPoint = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      digits.push_back(c);
      if (seenPoint) ++fractionDigits;
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  // Digits on one side of the point are enough: ".5" and "5." pass, while "." and a lone sign
  // fail.
  if (digits.empty()) return {Amount(), ParseError(text)};

  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negativeExponent = text[i] == '-';
      ++i;
    }
    const size_t exponentStart = i;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Past the limit digits are still consumed but no longer added, so a very long exponent
      // cannot overflow int64 and ends in the range error below.
      if (exponent < kExponentReadLimit) exponent = exponent * 10 + (text[i] - '0');
    }
    if (i == exponentStart) return {Amount(), ParseError(text)};
    if (negativeExponent) exponent = -exponent;
  }
  if (i != text.size()) return {Amount(), ParseError(text)};

  // The range is checked after this subtraction, since "1.5e2147483648" ends at 2147483647 and
  // still fits.
  exponent -= fractionDigits;
  if (exponent < kMinExponent || exponent > kMaxExponent) {
    return {Amount(), Error("can't convert " + std::string(text) + " to decimal: exponent out of range")};
  }
  mpz_class coefficient;
  // The explicit base 10 keeps leading zeros from being read as an octal prefix.
  if (mpz_set_str(coefficient.get_mpz_t(), digits.c_str(), 10) != 0) {
    return {Amount(), ParseError(text)};
  }
  if (negative) coefficient = -coefficient;
  return {Amount(std::move(coefficient), static_cast<int32_t>(exponent)), Ok()};
}

// Goes through the shortest text that reads back as the same double, so 0.1 becomes 1 at -1 and
// not its long binary expansion. NaN and the infinities give zero.
Amount Amount::FromDouble(double value) {
  if (!std::isfinite(value) || value == 0) return Amount();
  std::array<char, 64> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc()) return Amount();
  auto [amount, err] = FromString(std::string_view(buf.data(), end - buf.data()));
  if (err) return Amount();
  return amount;
}

Amount Amount::FromInt(int64_t value) {
  mpz_class coefficient;
  // Where long has 32 bits, larger values go through text, as mpz_class takes a long but no wider
  // integer.
  if (value >= std::numeric_limits<long>::min() && value <= std::numeric_limits<long>::max()) {
    coefficient = static_cast<long>(value);
  } else {
    coefficient = std::to_string(value);
  }
  return Amount(std::move(coefficient), 0);
}

// Works at the lower exponent, so nothing is rounded: 1.5 + 2 is 15 + 2 * 10 = 35 at -1, or 3.5.
Amount Amount::Add(const Amount& other) const {
  if (exponent_ == other.exponent_) {
    return Amount(coefficient_ + other.coefficient_, exponent_);
  }
  const Amount& low = exponent_ < other.exponent_ ? *this : other;
  const Amount& high = exponent_ < other.exponent_ ? other : *this;
  // A zero with a high exponent, such as "0e1000000", would otherwise build a huge power of ten
  // for nothing.
  if (high.coefficient_ == 0) return Amount(low.coefficient_, low.exponent_);
  const auto shift = static_cast<uint64_t>(int64_t{high.exponent_} - low.exponent_);
  return Amount(low.coefficient_ + high.coefficient_ * PowerOfTen(shift), low.exponent_);
}

// Exponents add up: 1.5 * 0.2 is 15 * 2 = 30 at -2. The range check applies to zero operands too.
Result<Amount> Amount::Mul(const Amount& other) const {
  const int64_t exponent = int64_t{exponent_} + other.exponent_;
  if (exponent < kMinExponent || exponent > kMaxExponent) {
    return {Amount(), Error("decimal multiplication: exponent out of range")};
  }
  return {Amount(coefficient_ * other.coefficient_, static_cast<int32_t>(exponent)), Ok()};
}

// Cuts toward zero and saturates at the int64 limits instead of wrapping.
int64_t Amount::IntPart() const {
  if (coefficient_ == 0) return 0;
  // 10^19 alone exceeds int64, so any non-zero coefficient saturates.
  if (exponent_ >= 19) {
    return sgn(coefficient_) > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  const mpz_class whole = IntPartBig();
  if (mpz_fits_slong_p(whole.get_mpz_t())) return whole.get_si();
  return sgn(whole) > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

mpz_class Amount::IntPartBig() const {
  if (coefficient_ == 0) return mpz_class(0);
  if (exponent_ >= 0) return coefficient_ * PowerOfTen(static_cast<uint64_t>(exponent_));
  const int64_t shift = -int64_t{exponent_};
  // With no more digits than the shift, the value is below 1 in magnitude: 7 at -1 is 0.7. An
  // estimate one too high only sends the case on to the division.
  if (shift >= DigitsEstimate(coefficient_)) return mpz_class(0);
  mpz_class result;
  // Division truncates toward zero, so -27 at -1 gives -2, not -3.
  mpz_tdiv_q(result.get_mpz_t(), coefficient_.get_mpz_t(), PowerOfTen(static_cast<uint64_t>(shift)).get_mpz_t());
  return result;
}

bool Amount::IsInteger() const {
  if (exponent_ >= 0 || coefficient_ == 0) return true;
  const int64_t shift = -int64_t{exponent_};
  // A non-zero value below 1 in magnitude is no integer, and this is known without building the
  // power.
  if (shift >= DigitsEstimate(coefficient_)) return false;
  // Trailing zeros don't matter: 250 at -1 counts as an integer, 25 at -1 does not.
  return mpz_divisible_p(coefficient_.get_mpz_t(), PowerOfTen(static_cast<uint64_t>(shift)).get_mpz_t()) != 0;
}

bool Amount::IsNegative() const { return sgn(coefficient_) < 0; }

bool Amount::IsZero() const { return coefficient_ == 0; }

// Writes plain notation without an exponent, so the text grows with the exponent's size.
std::string Amount::String() const {
  if (coefficient_ == 0) return "0";
  const std::string digits = mpz_class(abs(coefficient_)).get_str();
  std::string out = IsNegative() ? "-" : "";
  if (exponent_ >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exponent_), '0');
    return out;
  }
  const auto shift = static_cast<size_t>(-int64_t{exponent_});
  std::string whole;
  std::string fraction;
  if (shift >= digits.size()) {
    whole = "0";
    // Pads with zeros after the point: 5 at -3 has shift 3 and one digit, giving "005" and so
    // 0.005.
    fraction = std::string(shift - digits.size(), '0') + digits;
  } else {
    whole = digits.substr(0, digits.size() - shift);
    fraction = digits.substr(digits.size() - shift);
  }
  // 1250 at -2 splits into "12" and "50" and prints 12.5; with 1200 the fraction becomes empty and
  // the point goes too.
  const size_t last = fraction.find_last_not_of('0');
  fraction.resize(last == std::string::npos ? 0 : last + 1);
  out += whole;
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return out;
}

double Amount::ToDouble() const {
  if (coefficient_ == 0) return 0;
  // strtod rounds correctly and turns overflow into an infinity and underflow
  // into zero, which is the nearest double in each case.
  const std::string text = coefficient_.get_str() + "e" + std::to_string(exponent_);
  // The text holds a whole coefficient and an exponent but no decimal point, so the locale's point
  // character has no effect.
  return std::strtod(text.c_str(), nullptr);
}

// Goes by value, so 10 at -1 equals 1 at 0 although their fields differ.
bool operator==(const Amount& a, const Amount& b) { return (a <=> b) == 0; }

std::strong_ordering operator<=>(const Amount& a, const Amount& b) {
  const int sa = sgn(a.coefficient_);
  const int sb = sgn(b.coefficient_);
  if (sa != sb) return sa <=> sb;
  // Zeros are equal whatever their exponents; they must leave here, as CompareMagnitude expects
  // non-zero values.
  if (sa == 0) return std::strong_ordering::equal;
  // The sign turns the order round for negatives: 3 is larger than 2 in magnitude, so -3 sorts
  // below -2.
  const int magnitude = CompareMagnitude(a, b) * sa;
  return magnitude <=> 0;
}

}  // namespace utils
