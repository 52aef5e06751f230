/*
 * Exact decimal arithmetic, parsing, formatting and comparison on values held as a coefficient
 * times a power of ten. Arithmetic first tries int64 with overflow checks and turns to GMP when an
 * operand or a result does not fit. GMP results that become amounts pass through the mpz_class
 * constructor, which puts them back in int64 form whenever they fit; the zero test depends on
 * that. Coefficients are not reduced, so 15e-1 and 150e-2 can both exist, and comparison has to
 * bring their exponents together first.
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

// ToBig passes int64 values through long and would cut them short if long had 32 bits.
static_assert(sizeof(long) == sizeof(int64_t), "GMP's signed long must hold an int64_t");

constexpr int64_t kMinExponent = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxExponent = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Exponent digits are read up to this magnitude; anything larger cannot fit
// in int32 even after the fractional digits are taken off.
constexpr int64_t kExponentReadLimit = int64_t{1} << 40;

// 10^0 .. 10^18; 10^19 exceeds int64, so every non-zero int64 coefficient has
// a magnitude below 10^19.
constexpr int kSmallPowers = 19;
// The index is the exponent: kPowersOfTen[2] is 100. Callers check the shift against kSmallPowers
// before they index.
constexpr std::array<int64_t, kSmallPowers> kPowersOfTen = [] {
  std::array<int64_t, kSmallPowers> powers{};
  powers[0] = 1;
  for (size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error ParseError(std::string_view text) { return Error("can't convert " + std::string(text) + " to decimal"); }

mpz_class PowerOfTen(uint64_t n) {
  mpz_class result;
  mpz_ui_pow_ui(result.get_mpz_t(), 10, n);
  return result;
}

mpz_class ToBig(int64_t value) { return mpz_class(static_cast<long>(value)); }

// c x 10^shift into *out (shift >= 0); false when the product leaves int64.
bool ScaleSmall(int64_t c, int64_t shift, int64_t* out) {
  // Zero stays zero at any shift, so it is handled before the table limit turns large shifts away.
  if (c == 0) {
    *out = 0;
    return true;
  }
  if (shift >= kSmallPowers) return false;
  // 5 with shift 18 gives 5x10^18 and fits; 10 with shift 18 would be 10^19 and fails. After
  // false, *out must not be used.
  return !__builtin_mul_overflow(c, kPowersOfTen[static_cast<size_t>(shift)], out);
}

// Number of decimal digits of |c|, possibly one too many (GMP's estimate).
int64_t DigitsEstimate(const mpz_class& c) { return static_cast<int64_t>(mpz_sizeinbase(c.get_mpz_t(), 10)); }

// |a| compared with |b| for non-zero values, without building huge powers of
// ten when the magnitudes are far apart.
int CompareMagnitude(const mpz_class& a, int32_t ea, const mpz_class& b, int32_t eb) {
  // A value with d digits and exponent e lies from 10^(d+e-1) up to, but not including, 10^(d+e).
  // Either estimate may be one too high, so only a gap of two proves which value is larger;
  // smaller gaps go on to the exact comparison.
  const int64_t ma = DigitsEstimate(a) + ea;
  const int64_t mb = DigitsEstimate(b) + eb;
  if (ma - mb >= 2) return 1;
  if (mb - ma >= 2) return -1;
  // The exponents now differ by no more than the coefficients' lengths.
  mpz_class ca = abs(a);
  mpz_class cb = abs(b);
  // Only the side with the higher exponent is scaled, so both stay whole: 15e1 against 149e0
  // becomes 150 against 149.
  if (ea > eb) {
    ca *= PowerOfTen(static_cast<uint64_t>(int64_t{ea} - eb));
  } else if (eb > ea) {
    cb *= PowerOfTen(static_cast<uint64_t>(int64_t{eb} - ea));
  }
  return cmp(ca, cb);
}

// The plain text of a non-zero value from the decimal digits of its magnitude.
std::string FormatDigits(std::string_view digits, bool negative, int32_t exponent) {
  std::string out;
  if (exponent >= 0) {
    out.reserve(negative + digits.size() + static_cast<size_t>(exponent));
    if (negative) out += '-';
    out += digits;
    out.append(static_cast<size_t>(exponent), '0');
    return out;
  }
  // Widened before negation because -INT32_MIN does not fit in int32. For digits "125", exponent
  // -2 splits them into "1" and "25"; exponent -4 gives whole "0", one leading zero and fraction
  // "125", so 0.0125.
  const auto shift = static_cast<size_t>(-int64_t{exponent});
  std::string_view whole;
  std::string_view fraction;
  size_t leadingZeros = 0;
  if (shift >= digits.size()) {
    whole = "0";
    leadingZeros = shift - digits.size();
    fraction = digits;
  } else {
    whole = digits.substr(0, digits.size() - shift);
    fraction = digits.substr(digits.size() - shift);
  }
  // Digits "1500" with exponent -3 have the fraction "500", cut to "5", which gives 1.5. With
  // exponent -2 the fraction is "00", so nothing remains and the point is dropped too.
  const size_t last = fraction.find_last_not_of('0');
  if (last == std::string_view::npos) {
    fraction = {};
    leadingZeros = 0;
  } else {
    fraction = fraction.substr(0, last + 1);
  }
  out.reserve(negative + whole.size() + 1 + leadingZeros + fraction.size());
  if (negative) out += '-';
  out += whole;
  if (!fraction.empty()) {
    out += '.';
    out.append(leadingZeros, '0');
    out += fraction;
  }
  return out;
}

}  // namespace

Amount::Amount(mpz_class coefficient, int32_t exponent) : exponent_(exponent) {
  // Keeps the form canonical: a coefficient left in GMP form here lies outside int64, so it cannot
  // be zero.
  if (mpz_fits_slong_p(coefficient.get_mpz_t())) {
    coefficient_ = int64_t{coefficient.get_si()};
  } else {
    coefficient_ = std::move(coefficient);
  }
}

Result<Amount> Amount::FromString(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The digits accumulate as a negative number, whose range includes INT64_MIN.
  const size_t digitsStart = i;
  int64_t value = 0;
  bool overflow = false;
  bool anyDigit = false;
  int64_t fractionDigits = 0;
  bool seenPoint = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      anyDigit = true;
      if (seenPoint) ++fractionDigits;
      // After an overflow value is meaningless, but the loop goes on to check the format and count
      // fractional digits; the digits are read again for GMP below.
      if (!overflow) {
        overflow = __builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value);
      }
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  const size_t digitsEnd = i;
  // ".5" and "5." pass; an empty text, a lone sign and a lone point do not.
  if (!anyDigit) return {Amount(), ParseError(text)};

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
      // Digits past the limit are still consumed but no longer added, so exponent cannot overflow
      // and an endless exponent ends in the range error below, not in a format error.
      if (exponent < kExponentReadLimit) exponent = exponent * 10 + (text[i] - '0');
    }
    if (i == exponentStart) return {Amount(), ParseError(text)};
    if (negativeExponent) exponent = -exponent;
  }
  if (i != text.size()) return {Amount(), ParseError(text)};

  // "12.50" has two fractional digits and becomes 1250e-2; "1.25e-05" becomes 125e-7. The range is
  // checked even when the coefficient is zero.
  exponent -= fractionDigits;
  if (exponent < kMinExponent || exponent > kMaxExponent) {
    return {Amount(), Error("can't convert " + std::string(text) + " to decimal: exponent out of range")};
  }
  if (!overflow && !negative) {
    // "9223372036854775808" accumulates to INT64_MIN without overflow, yet its positive form does
    // not fit in int64, so it takes the GMP path.
    if (value == kInt64Min) {
      overflow = true;
    } else {
      value = -value;
    }
  }
  if (!overflow) return {Amount(value, static_cast<int32_t>(exponent)), Ok()};

  std::string digits;
  digits.reserve(digitsEnd - digitsStart);
  for (size_t j = digitsStart; j < digitsEnd; ++j) {
    // The range may contain the decimal point, which is skipped here; the sign lies before
    // digitsStart.
    if (IsDigit(text[j])) digits.push_back(text[j]);
  }
  mpz_class coefficient;
  if (mpz_set_str(coefficient.get_mpz_t(), digits.c_str(), 10) != 0) {
    return {Amount(), ParseError(text)};
  }
  if (negative) coefficient = -coefficient;
  return {Amount(std::move(coefficient), static_cast<int32_t>(exponent)), Ok()};
}

Amount Amount::FromDouble(double value) {
  // Negative zero also compares equal to 0 and becomes the plain zero.
  if (!std::isfinite(value) || value == 0) return Amount();
  std::array<char, 64> buf;
  // Without a precision, to_chars writes the shortest text that reads back as the same double, in
  // fixed or exponent form; FromString accepts both.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  if (ec != std::errc()) return Amount();
  auto [amount, err] = FromString(std::string_view(buf.data(), end - buf.data()));
  if (err) return Amount();
  return amount;
}

Amount Amount::FromInt(int64_t value) { return Amount(value, 0); }

Amount Amount::Add(const Amount& other) const {
  if (IsSmall() && other.IsSmall()) {
    const int64_t a = Small();
    const int64_t b = other.Small();
    int64_t sum;
    if (exponent_ == other.exponent_) {
      if (!__builtin_add_overflow(a, b, &sum)) return Amount(sum, exponent_);
    } else {
      const bool thisLow = exponent_ < other.exponent_;
      const int64_t low = thisLow ? a : b;
      const int64_t high = thisLow ? b : a;
      const int32_t lowExponent = thisLow ? exponent_ : other.exponent_;
      const int32_t highExponent = thisLow ? other.exponent_ : exponent_;
      // Adding zero needs no scaling, so a huge exponent gap costs nothing here.
      if (high == 0) return Amount(low, lowExponent);
      int64_t scaled;
      // 15e-1 + 2e0: the 2 is scaled by 10^1 to 20, and the sum is 35e-1, which is 3.5.
      if (ScaleSmall(high, int64_t{highExponent} - lowExponent, &scaled) &&
          !__builtin_add_overflow(low, scaled, &sum)) {
        return Amount(sum, lowExponent);
      }
    }
  }
  // Reached when an operand is in GMP form or a step above overflowed; the sum is then computed
  // afresh from the unchanged operands.
  return AddBig(other);
}

Amount Amount::AddBig(const Amount& other) const {
  const mpz_class a = Coefficient();
  const mpz_class b = other.Coefficient();
  // Large operands of opposite sign can cancel, and the constructor then returns the sum to int64
  // form.
  if (exponent_ == other.exponent_) return Amount(mpz_class(a + b), exponent_);
  const bool thisLow = exponent_ < other.exponent_;
  const mpz_class& low = thisLow ? a : b;
  const mpz_class& high = thisLow ? b : a;
  const int32_t lowExponent = thisLow ? exponent_ : other.exponent_;
  const int32_t highExponent = thisLow ? other.exponent_ : exponent_;
  if (high == 0) return Amount(low, lowExponent);
  const auto shift = static_cast<uint64_t>(int64_t{highExponent} - lowExponent);
  return Amount(mpz_class(low + high * PowerOfTen(shift)), lowExponent);
}

Result<Amount> Amount::Mul(const Amount& other) const {
  // Summed in 64 bits, so two int32 exponents cannot overflow. The range check comes before the
  // coefficients are looked at, so even a zero factor gives an error when the exponents leave the
  // range.
  const int64_t exponent = int64_t{exponent_} + other.exponent_;
  if (exponent < kMinExponent || exponent > kMaxExponent) {
    return {Amount(), Error("decimal multiplication: exponent out of range")};
  }
  if (IsSmall() && other.IsSmall()) {
    int64_t product;
    if (!__builtin_mul_overflow(Small(), other.Small(), &product)) {
      return {Amount(product, static_cast<int32_t>(exponent)), Ok()};
    }
  }
  return {Amount(mpz_class(Coefficient() * other.Coefficient()), static_cast<int32_t>(exponent)), Ok()};
}

int Amount::Sign() const {
  if (IsSmall()) return (Small() > 0) - (Small() < 0);
  return sgn(Big());
}

int64_t Amount::IntPart() const {
  if (IsZero()) return 0;
  if (const std::optional<int64_t> whole = IntPartExact()) return *whole;
  // Whatever does not fit saturates toward its sign.
  return Sign() > 0 ? kInt64Max : kInt64Min;
}

std::optional<int64_t> Amount::IntPartExact() const {
  if (IsZero()) return 0;
  // 10^19 alone exceeds int64, so any non-zero coefficient leaves the range.
  if (exponent_ >= kSmallPowers) return std::nullopt;
  if (IsSmall()) {
    const int64_t c = Small();
    if (exponent_ >= 0) {
      int64_t whole;
      if (ScaleSmall(c, exponent_, &whole)) return whole;
      return std::nullopt;
    }
    const int64_t shift = -int64_t{exponent_};
    // Here |c| is below 10^19, so dividing by 10^19 or more leaves an integer part of 0.
    if (shift >= kSmallPowers) return 0;
    // Integer division truncates toward zero: 1250e-2 gives 12 and -1250e-2 gives -12.
    return c / kPowersOfTen[static_cast<size_t>(shift)];
  }
  // The exponent is below 19 by now, so a positive one multiplies by 10^18 at most. A negative one
  // can bring a large coefficient back into int64: 10^20 with exponent -5 is 10^15.
  const mpz_class whole = IntPartBigSlow();
  if (mpz_fits_slong_p(whole.get_mpz_t())) return int64_t{whole.get_si()};
  return std::nullopt;
}

mpz_class Amount::IntPartBig() const {
  if (IsSmall()) {
    // An empty result means that the integer part overflows int64, and the GMP path below computes
    // it in full.
    if (const std::optional<int64_t> whole = IntPartExact()) return ToBig(*whole);
  }
  return IntPartBigSlow();
}

mpz_class Amount::IntPartBigSlow() const {
  if (IsZero()) return mpz_class(0);
  const mpz_class coefficient = Coefficient();
  if (exponent_ >= 0) return coefficient * PowerOfTen(static_cast<uint64_t>(exponent_));
  const int64_t shift = -int64_t{exponent_};
  // The estimate is never too low, so a shift that reaches it means a magnitude below 1. Returning
  // early avoids building a huge power of ten.
  if (shift >= DigitsEstimate(coefficient)) return mpz_class(0);
  mpz_class result;
  // mpz_tdiv_q truncates toward zero, as int64 division does, so both paths agree on negative
  // values.
  mpz_tdiv_q(result.get_mpz_t(), coefficient.get_mpz_t(), PowerOfTen(static_cast<uint64_t>(shift)).get_mpz_t());
  return result;
}

bool Amount::IsInteger() const {
  if (exponent_ >= 0 || IsZero()) return true;
  const int64_t shift = -int64_t{exponent_};
  if (IsSmall()) {
    if (shift >= kSmallPowers) return false;
    // 1500e-2 leaves remainder 0 and is whole; 150e-2 leaves 50 and is not.
    return Small() % kPowersOfTen[static_cast<size_t>(shift)] == 0;
  }
  // A non-zero coefficient with no more digits than the shift is smaller than 10^shift and cannot
  // be a multiple of it.
  if (shift >= DigitsEstimate(Big())) return false;
  return mpz_divisible_p(Big().get_mpz_t(), PowerOfTen(static_cast<uint64_t>(shift)).get_mpz_t()) != 0;
}

bool Amount::IsNegative() const { return Sign() < 0; }

// The exponent plays no part: 0e5 is zero as well.
bool Amount::IsZero() const { return IsSmall() && Small() == 0; }

std::string Amount::String() const {
  if (IsZero()) return "0";
  if (IsSmall()) {
    const int64_t c = Small();
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit in
    // int64.
    const uint64_t magnitude = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
    std::array<char, 24> buf;
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude);
    (void)ec;
    return FormatDigits(std::string_view(buf.data(), end - buf.data()), c < 0, exponent_);
  }
  const std::string text = Big().get_str();
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  return FormatDigits(digits, negative, exponent_);
}

double Amount::ToDouble() const {
  if (IsZero()) return 0;
  if (IsSmall()) {
    // Both the conversion and strtod round to nearest.
    if (exponent_ == 0) return static_cast<double>(Small());
    // At most 20 characters of coefficient, "e", 11 of exponent and the end.
    std::array<char, 48> buf{};
    // Keeps the last byte free for the terminator that strtod needs.
    char* const last = buf.data() + buf.size() - 1;
    const auto coefficientEnd = std::to_chars(buf.data(), last, Small());
    if (coefficientEnd.ec == std::errc() && coefficientEnd.ptr < last) {
      *coefficientEnd.ptr = 'e';
      const auto exponentEnd = std::to_chars(coefficientEnd.ptr + 1, last, exponent_);
      if (exponentEnd.ec == std::errc()) {
        *exponentEnd.ptr = '\0';
        // The text has no decimal point, so the locale's choice of point cannot affect strtod.
        return std::strtod(buf.data(), nullptr);
      }
    }
  }
  // strtod rounds correctly and turns overflow into an infinity and underflow
  // into zero, which is the nearest double in each case.
  const std::string text = Coefficient().get_str() + "e" + std::to_string(exponent_);
  return std::strtod(text.c_str(), nullptr);
}

mpz_class Amount::Coefficient() const { return IsSmall() ? ToBig(Small()) : Big(); }

bool operator==(const Amount& a, const Amount& b) { return (a <=> b) == 0; }

std::strong_ordering operator<=>(const Amount& a, const Amount& b) {
  const int sa = a.Sign();
  const int sb = b.Sign();
  // Different signs settle the order, including zero against non-zero, so the code below sees two
  // non-zero values of one sign.
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  if (a.IsSmall() && b.IsSmall()) {
    const int64_t ca = a.Small();
    const int64_t cb = b.Small();
    if (a.exponent_ == b.exponent_) return ca <=> cb;
    // A rescaled coefficient that leaves int64 is larger in magnitude than
    // any int64 of the same sign.
    int64_t scaled;
    if (a.exponent_ > b.exponent_) {
      // 2e1 against 15e0: the 2 becomes 20, which is greater than 15.
      if (ScaleSmall(ca, int64_t{a.exponent_} - b.exponent_, &scaled)) return scaled <=> cb;
      return sa > 0 ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (ScaleSmall(cb, int64_t{b.exponent_} - a.exponent_, &scaled)) return ca <=> scaled;
    return sa > 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Multiplying by the sign reverses the order for negatives, where the larger magnitude is the
  // smaller value.
  const int magnitude = CompareMagnitude(a.Coefficient(), a.exponent_, b.Coefficient(), b.exponent_) * sa;
  return magnitude <=> 0;
}

}  // namespace utils
