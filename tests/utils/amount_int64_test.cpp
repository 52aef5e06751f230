// Amounts whose coefficients sit at or cross the int64 boundary, and a
// randomized cross-check of the arithmetic against plain GMP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "utils/amount.h"
#include "utils/humanize.h"

namespace utils {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is one more than kMax, so negating it does not fit in int64.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Amount Parse(std::string_view text) {
  auto [amount, err] = Amount::FromString(text);
  // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT. After a
  // failure the test goes on with whatever amount came back.
  EXPECT_FALSE(err) << text << ": " << err->Message();
  return amount;
}

// Goes around the text parser, so the coefficient and exponent reach Amount as written. GMP picks
// the base from the prefix, so a literal with a leading zero would be read as octal.
Amount Big(const char* coefficient, int32_t exponent) { return Amount(mpz_class(coefficient), exponent); }

// Shows the stored pair rather than String(), so a trace tells 1e19 from 10000000000000000000e0
// and does not lean on the formatting under test.
std::string Text(const Amount& a) { return a.Coefficient().get_str() + "e" + std::to_string(a.Exponent()); }

// The reference: a GMP coefficient and an exponent, with every operation done
// the long way.
struct Ref {
  mpz_class c;
  // Wider than Amount's int32 exponent, so adding or subtracting two of them cannot overflow. The
  // value is c × 10^e.
  int64_t e;
};

// n must not be negative: the cast would turn it into a huge power. Callers subtract the smaller
// exponent or test the sign first.
mpz_class Pow10(int64_t n) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(n));
  return p;
}

Ref RefAdd(const Ref& a, const Ref& b) {
  const int64_t e = std::min(a.e, b.e);
  // Both sides are scaled to the smaller exponent, which keeps the sum exact: 5e2 + 3e0 becomes
  // 500 + 3 = 503e0. Trailing zeros are not removed.
  return {a.c * Pow10(a.e - e) + b.c * Pow10(b.e - e), e};
}

int RefCompare(const Ref& a, const Ref& b) {
  const int64_t e = std::min(a.e, b.e);
  // Only the sign of the result has meaning; its size is unspecified.
  return cmp(mpz_class(a.c * Pow10(a.e - e)), mpz_class(b.c * Pow10(b.e - e)));
}

std::string RefString(const Ref& a) {
  if (a.c == 0) return "0";
  // Kept apart because division truncates toward zero: -5e-1 has the whole part 0, which would
  // lose the minus.
  const std::string sign = a.c < 0 ? "-" : "";
  const mpz_class magnitude = abs(a.c);
  if (a.e >= 0) return sign + mpz_class(magnitude * Pow10(a.e)).get_str();
  const mpz_class scale = Pow10(-a.e);
  const mpz_class whole = magnitude / scale;
  std::string fraction = mpz_class(magnitude % scale).get_str();
  // Restores the zeros an integer remainder drops: 5e-3 leaves "5", padded to "005" for 0.005. The
  // remainder is below 10^-e, so it never has more than -e digits and the subtraction cannot wrap.
  fraction = std::string(static_cast<size_t>(-a.e) - fraction.size(), '0') + fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // With trailing zeros stripped, 1500e-3 gives 1.5, while 2000e-3 has nothing left of its
  // fraction and prints as 2.
  if (fraction == "0" || fraction.empty()) return sign + whole.get_str();
  return sign + whole.get_str() + "." + fraction;
}

int64_t RefIntPart(const Ref& a) {
  // Truncates toward zero in both signs, so -19e-1 gives -1.
  mpz_class whole = a.e >= 0 ? mpz_class(a.c * Pow10(a.e)) : mpz_class(a.c / Pow10(-a.e));
  if (whole > kMax) return kMax;
  if (whole < kMin) return kMin;
  // get_si is exact only for values that fit, hence the clamping before it.
  return whole.get_si();
}

TEST(AmountInt64Boundary, SumsCrossingTheLimit) {
  const Amount max = Amount::FromInt(kMax);
  const Amount min = Amount::FromInt(kMin);
  // Rows where the operands, the rescaled coefficient or the sum leave int64. For
  // 922337203685477581e1 plus zero, the scaling alone gives 9223372036854775810, three past kMax.
  const std::vector<std::tuple<Amount, Amount, std::string>> cases = {
      {max, Amount::FromInt(1), "9223372036854775808"},
      {min, Amount::FromInt(-1), "-9223372036854775809"},
      {max, max, "18446744073709551614"},
      {min, min, "-18446744073709551616"},
      {min, max, "-1"},
      {Parse("9223372036854775808"), Amount::FromInt(-1), "9223372036854775807"},
      {Parse("-9223372036854775809"), Amount::FromInt(1), "-9223372036854775808"},
      // Rescaling to the smaller exponent overflows before the sum does.
      {Amount(922337203685477581, 1), Amount(), "9223372036854775810"},
      {Amount(-922337203685477581, 1), Amount(0, -3), "-9223372036854775810"},
      {Amount(1, 18), Parse("0.1"), "1000000000000000000.1"},
      {Amount(1, 19), Amount(-1, 0), "9999999999999999999"},
      {Amount(5, 40), Amount(5, -40),
       "50000000000000000000000000000000000000000.0000000000000000000000000000000000000005"},
      // Sums that come back inside int64.
      {Parse("-9223372036854775808"), Parse("-0"), "-9223372036854775808"},
      {Parse("0.1"), Parse("-0.1"), "0"},
      {Parse("18446744073709551616"), Parse("-18446744073709551615"), "1"},
  };
  for (const auto& [a, b, expected] : cases) {
    SCOPED_TRACE(Text(a) + " + " + Text(b));
    EXPECT_EQ(a.Add(b).String(), expected);
    // Swapping the operands moves the rescaling or the large coefficient to the other side, so
    // both orders are tried.
    EXPECT_EQ(b.Add(a).String(), expected);
    EXPECT_EQ(a.Add(b), Parse(expected));
  }
  // A sum back inside the range equals the same value built directly.
  const Amount back = Parse("9223372036854775808").Add(Amount::FromInt(-1));
  EXPECT_EQ(back, max);
  // The coefficient is read as well as the value, because a sum that has returned to int64 range
  // must not keep a stale large form. mpz_class has no long long constructor, so the cast names
  // the long one.
  EXPECT_EQ(back.Coefficient(), mpz_class(static_cast<long>(kMax)));
  EXPECT_EQ(back.IntPart(), kMax);
}

TEST(AmountInt64Boundary, ProductsCrossingTheLimit) {
  // 3037000499 squared is the last square inside int64 and 3037000500 squared the first outside.
  // kMin times -1 and 2^32 times 2^31 both give 2^63, one past kMax, while the negative twin -2^63
  // still fits.
  const std::vector<std::tuple<Amount, Amount, std::string>> cases = {
      {Amount::FromInt(3037000499), Amount::FromInt(3037000499), "9223372030926249001"},
      {Amount::FromInt(3037000500), Amount::FromInt(3037000500), "9223372037000250000"},
      {Amount::FromInt(kMin), Amount::FromInt(-1), "9223372036854775808"},
      {Amount::FromInt(kMin), Amount::FromInt(1), "-9223372036854775808"},
      {Amount::FromInt(int64_t{1} << 32), Amount::FromInt(int64_t{1} << 31), "9223372036854775808"},
      {Amount::FromInt(-(int64_t{1} << 32)), Amount::FromInt(int64_t{1} << 31), "-9223372036854775808"},
      {Amount::FromInt(kMax), Amount::FromInt(kMax), "85070591730234615847396907784232501249"},
      {Amount::FromInt(kMin), Amount::FromInt(kMin), "85070591730234615865843651857942052864"},
      {Amount(kMax, -10), Parse("1.25"), "1152921504.606846975875"},
      {Parse("-9223372036854775809"), Amount(), "0"},
      {Parse("18446744073709551616"), Parse("0.5"), "9223372036854775808"},
  };
  for (const auto& [a, b, expected] : cases) {
    SCOPED_TRACE(Text(a) + " * " + Text(b));
    auto [product, err] = a.Mul(b);
    ASSERT_FALSE(err);
    EXPECT_EQ(product.String(), expected);
    // Exponents simply add; the product is not normalized, even when its digits end in zeros.
    EXPECT_EQ(product.Exponent(), a.Exponent() + b.Exponent());
  }
  // The exponent range is checked whatever the coefficients hold.
  EXPECT_TRUE(Parse("9223372036854775808e2147483647").Mul(Amount(1, 1)).err);
  // The exponents would add to -2147483649, one below int32. A zero product is refused as well,
  // although its value would not depend on the exponent.
  EXPECT_TRUE(Amount(0, -2147483648).Mul(Amount(0, -1)).err);
}

TEST(AmountInt64Boundary, TextAtTheEdgesReadsBackExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"+9223372036854775808", "9223372036854775808"},
      {"922337203685477580.7", "922337203685477580.7"},
      {"922337203685477580.80", "922337203685477580.8"},
      {"-92233720368547758.08", "-92233720368547758.08"},
      {"0.000000000000000000009223372036854775808", "0.000000000000000000009223372036854775808"},
      {"000000000000000000000000009223372036854775807", "9223372036854775807"},
      {"9223372036854775808e-19", "0.9223372036854775808"},
      {"92233720368547758070e-1", "9223372036854775807"},
      {"1e19", "10000000000000000000"},
      {"-0", "0"},
      {"-0.000", "0"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const Amount amount = Parse(text);
    EXPECT_EQ(amount.String(), expected);
    // Equality is by value: 922337203685477580.80 prints with one decimal and must still equal the
    // amount it came from.
    EXPECT_EQ(Parse(amount.String()), amount);
    // Exact comparison, so an error in the last bit fails. For "-0" strtod returns negative zero,
    // which compares equal to plain zero.
    EXPECT_EQ(amount.ToDouble(), std::strtod(text.c_str(), nullptr));
  }
  EXPECT_EQ(Parse("-9223372036854775808").Coefficient().get_str(), "-9223372036854775808");
  EXPECT_EQ(Parse("9223372036854775808").Coefficient().get_str(), "9223372036854775808");
  EXPECT_FALSE(Parse("-0").IsNegative());
  EXPECT_EQ(Parse("-0"), Amount());
  // An overflowing coefficient does not change what is refused.
  for (const std::string text : {"99999999999999999999x", "99999999999999999999e", "1e2147483648",
                                 "-99999999999999999999.9.9", "99999999999999999999e2147483648"}) {
    SCOPED_TRACE(text);
    auto [amount, err] = Amount::FromString(text);
    // The inputs fail for a stray letter, an exponent without digits, a second point, or the
    // exponent 2147483648, one past int32. Stopping here also protects the err-> below.
    ASSERT_TRUE(err);
    // The message must quote the whole input, not just the part read before the failure.
    EXPECT_NE(err->Message().find(text), std::string::npos) << err->Message();
  }
}

TEST(AmountInt64Boundary, ComparisonsAcrossRepresentations) {
  const Amount max = Amount::FromInt(kMax);
  const Amount min = Amount::FromInt(kMin);
  // Each pair is in increasing order.
  const std::vector<std::pair<Amount, Amount>> ordered = {
      {max, Parse("9223372036854775808")},
      {Parse("-9223372036854775809"), min},
      {Amount::FromInt(922337203685477580), Parse("9223372036854775808e-1")},
      {Amount(1, 0), Amount(1, 19)},
      {Amount(-1, 19), min},
      {Amount(-922337203685477581, 1), min},
      {max, Amount(922337203685477581, 1)},
      {Amount(kMax, -1), Amount(922337203685477581, 0)},
      {Amount(kMin, 5), Amount(kMax, -5)},
      {Amount(kMax, 0), Amount(1, 2000000000)},
      {Amount(-1, 2000000000), Amount(kMin, -2000000000)},
  };
  // Some pairs differ only in a fraction: 922337203685477580 against 922337203685477580.8. The
  // rows with exponents of two billion cannot be settled by rescaling, which would need billions
  // of digits, and the gap between 2000000000 and -2000000000 does not even fit in int32.
  for (const auto& [low, high] : ordered) {
    SCOPED_TRACE(Text(low) + " < " + Text(high));
    EXPECT_LT(low, high);
    EXPECT_GT(high, low);
    EXPECT_NE(low, high);
  }
  // The same value under different coefficients and exponents, such as 92233720368547758080e-1 and
  // 9223372036854775808. Zero equals zero whatever the exponents.
  const std::vector<std::pair<Amount, Amount>> equal = {
      {Big("92233720368547758080", -1), Parse("9223372036854775808")},
      {Amount(1, 19), Parse("10000000000000000000")},
      {Big("100000000000000000000", -2), Amount(1, 18)},
      {Amount(kMin, 0), Big("-92233720368547758080000", -4)},
      {Amount(0, 7), Parse("-0e-7")},
  };
  for (const auto& [a, b] : equal) {
    SCOPED_TRACE(Text(a) + " == " + Text(b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a <=> b, std::strong_ordering::equal);
  }
}

TEST(AmountInt64Boundary, IntegerPartsAtTheLimit) {
  // The flag says whether the whole part fits int64, not whether the amount is whole:
  // -9223372036854775808.9 truncates to kMin and counts as exact. Where it is false, the expected
  // number is the limit that IntPart saturates to.
  const std::vector<std::tuple<Amount, int64_t, bool>> cases = {
      {Amount(922337203685477580, 1), 9223372036854775800, true},
      {Amount(922337203685477581, 1), kMax, false},
      {Amount(-922337203685477581, 1), kMin, false},
      {Amount(kMin, 0), kMin, true},
      {Amount(kMin, -1), -922337203685477580, true},
      {Amount(kMax, -18), 9, true},
      {Amount(kMax, -19), 0, true},
      {Parse("9223372036854775808e-1"), 922337203685477580, true},
      {Parse("-9223372036854775808.9"), kMin, true},
      {Parse("9223372036854775807.9"), kMax, true},
      {Parse("9223372036854775808.1"), kMax, false},
  };
  for (const auto& [amount, whole, exact] : cases) {
    SCOPED_TRACE(Text(amount));
    EXPECT_EQ(amount.IntPart(), whole);
    EXPECT_EQ(amount.IntPartExact().has_value(), exact);
    if (exact) {
      EXPECT_EQ(*amount.IntPartExact(), whole);
      EXPECT_EQ(amount.IntPartBig(), mpz_class(static_cast<long>(whole)));
    }
  }
  // The big form has no limit, so the amount that IntPart clamps to kMax comes back in full.
  EXPECT_EQ(Amount(922337203685477581, 1).IntPartBig().get_str(), "9223372036854775810");
  // A negative exponent alone does not decide this: kMin ends in 808, so dividing by 1000 leaves a
  // fraction, whereas 9223372036854775000e-3 is the whole number 9223372036854775.
  EXPECT_FALSE(Amount(kMin, -3).IsInteger());
  EXPECT_TRUE(Amount(kMin, 0).IsInteger());
  EXPECT_TRUE(Amount(9223372036854775000, -3).IsInteger());
  EXPECT_FALSE(Amount(kMax, -19).IsInteger());
}

TEST(AmountInt64Boundary, DisplayGroupsTheFullRange) {
  EXPECT_EQ(BigComma(kMin), "-9'223'372'036'854'775'808");
  EXPECT_EQ(BigComma(kMax), "9'223'372'036'854'775'807");
  EXPECT_EQ(BigComma(int64_t{0}), "0");
  EXPECT_EQ(BigComma(int64_t{-1000}), "-1'000");
  EXPECT_EQ(DecimalComma(Amount::FromInt(kMin)), "-9'223'372'036'854'775'808");
  EXPECT_EQ(DecimalComma(Parse("9223372036854775808")), "9'223'372'036'854'775'808");
  // DecimalComma prints an amount that has a fraction to stdout, one ungrouped line per call.
  // Capturing keeps that out of the test log and lets the exact lines be checked below.
  testing::internal::CaptureStdout();
  EXPECT_EQ(DecimalComma(Parse("-9223372036854775808.5")), "-9'223'372'036'854'775'808.5");
  EXPECT_EQ(DecimalComma(Parse("-9223372036854775809.5")), "-9'223'372'036'854'775'809.5");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "-9223372036854775808.5\n-9223372036854775809.5\n");
  // The leading group is cut, not rounded up, and keeps its sign: about -9.22×10^18 gives -9, and
  // 9.22×10^21 gives 9 of the next unit.
  EXPECT_EQ(Short("-9223372036854775808").value, "(-9 квинтлн.)");
  EXPECT_EQ(Short("9223372036854775808000").value, "(9 секстлн.)");
}

// Coefficients drawn where int64 arithmetic is most likely to go wrong: small
// values, values near the limits and powers of two, any 64-bit value, and
// values far past int64.
mpz_class RandomCoefficient(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> kind(0, 5);
  std::uniform_int_distribution<int64_t> nearby(-3, 3);
  switch (kind(rng)) {
    case 0:
      return mpz_class(static_cast<long>(std::uniform_int_distribution<int64_t>(-1000, 1000)(rng)));
    case 1: {
      const mpz_class edge = rng() % 2 ? mpz_class(static_cast<long>(kMax)) : mpz_class(static_cast<long>(kMin));
      // Added in GMP, so kMax + 3 and kMin - 3 come out exact instead of overflowing.
      return edge + static_cast<long>(nearby(rng));
    }
    case 2: {
      // Shifts run from 0 to 63. The top one gives 2^63, already past kMax, so the shift must be
      // done on an mpz_class; negated it is exactly kMin.
      mpz_class power = mpz_class(1) << static_cast<unsigned>(rng() % 64);
      if (rng() % 2) power = -power;
      return power + static_cast<long>(nearby(rng));
    }
    case 3:
      // Reinterprets all 64 random bits as signed, so about half the draws are negative.
      return mpz_class(static_cast<long>(rng()));
    case 4: {
      // About 3037000500, whose square is just past int64.
      const long root = 3037000500L + static_cast<long>(nearby(rng));
      // Two draws of this kind multiply to just inside or just outside the limit, with either
      // sign.
      return rng() % 2 ? mpz_class(root) : mpz_class(-root);
    }
    default: {
      std::string digits = rng() % 2 ? "-" : "";
      // Never zero, because GMP would read a leading 0 as octal and reject an 8 or 9 after it.
      // With the 15 to 44 digits added below, the number has 16 to 45.
      digits += static_cast<char>('1' + rng() % 9);
      const int length = 15 + static_cast<int>(rng() % 30);
      for (int i = 0; i < length; ++i) digits += static_cast<char>('0' + rng() % 10);
      return mpz_class(digits);
    }
  }
}

TEST(AmountInt64Boundary, RandomPairsAgreeWithGmp) {
  // The fixed seed repeats the same pairs on each run with the same standard library, so a failing
  // pair can be reproduced.
  std::mt19937_64 rng(20270104);
  std::uniform_int_distribution<int32_t> exponent(-24, 24);
  for (int i = 0; i < 4000; ++i) {
    const Ref ra{RandomCoefficient(rng), rng() % 4 == 0 ? 0 : exponent(rng)};
    // At least a quarter of the pairs share an exponent, which covers addition and comparison
    // without rescaling. The braces evaluate left to right, so the order of random draws is fixed.
    const Ref rb{RandomCoefficient(rng), rng() % 4 == 0 ? ra.e : exponent(rng)};
    // Half the operands come from their text, half straight from GMP.
    const std::string textA = ra.c.get_str() + "e" + std::to_string(ra.e);
    // Odd rounds parse the text and even rounds construct directly, so both ways of building an
    // amount face the same checks.
    const Amount a = i % 2 ? Parse(textA) : Amount(ra.c, static_cast<int32_t>(ra.e));
    const Amount b = Amount(rb.c, static_cast<int32_t>(rb.e));
    SCOPED_TRACE(textA + " and " + Text(b));

    const Ref sum = RefAdd(ra, rb);
    const Amount s = a.Add(b);
    // Coefficient and exponent are compared separately, which is stricter than equality: 5e-1 +
    // 5e-1 must be stored as 10e-1, not as 1e0.
    EXPECT_EQ(s.Coefficient(), sum.c);
    EXPECT_EQ(s.Exponent(), sum.e);

    auto [product, err] = a.Mul(b);
    ASSERT_FALSE(err);
    // Wrapping the product turns GMP's lazy expression into a value that the macro can compare and
    // print.
    EXPECT_EQ(product.Coefficient(), mpz_class(ra.c * rb.c));
    EXPECT_EQ(product.Exponent(), ra.e + rb.e);

    const int order = RefCompare(ra, rb);
    // Comparing with 0 turns the reference's sign into a strong_ordering, whatever its magnitude.
    EXPECT_EQ(a <=> b, order <=> 0);
    EXPECT_EQ(b <=> a, 0 <=> order);
    EXPECT_EQ(a == b, order == 0);

    EXPECT_EQ(a.String(), RefString(ra));
    EXPECT_EQ(s.String(), RefString(sum));
    EXPECT_EQ(product.String(), RefString({ra.c * rb.c, ra.e + rb.e}));
    // Many draws exceed int64 once scaled, so this also exercises the clamping at both limits.
    EXPECT_EQ(a.IntPart(), RefIntPart(ra));
    EXPECT_EQ(a.IsNegative(), ra.c < 0);
    EXPECT_EQ(a.ToDouble(), std::strtod(textA.c_str(), nullptr));
  }
}

}  // namespace
}  // namespace utils
