/*
 * Pins down Amount, an exact decimal held as a big integer coefficient times ten to an int32
 * exponent. The tests go from making amounts (text, double, int64) through arithmetic to the ways
 * out: text, double, whole part and comparison. Where the representation matters they check
 * coefficient and exponent apart, because equality between amounts is numeric and would hide a
 * difference. Exponents near two billion recur throughout, as code that expanded such a power of
 * ten would run out of time or memory.
 */
#include "utils/amount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace utils {
namespace {

// Builds an amount from its parts without the parser, so a test can choose forms such as 150 with
// exponent -1 for the number 15. The coefficient is text because it may exceed int64.
Amount A(const char* coefficient, int32_t exponent) { return Amount(mpz_class(coefficient), exponent); }

// For texts expected to be valid. A failed parse is recorded against the running test but does not
// stop it, and the message is read only when there is an error.
Amount Parse(std::string_view text) {
  auto [amount, err] = Amount::FromString(text);
  EXPECT_FALSE(err) << text << ": " << err->Message();
  return amount;
}

// The expected parts of a parsed text; the coefficient is kept as digits so that values beyond
// int64 can be listed.
struct ParseCase {
  std::string text;
  std::string coefficient;
  int32_t exponent;
};

// The exponent is the written one minus the number of fractional digits: 2.5E10 gives 25 with
// exponent 10 - 1 = 9. Trailing zeros stay in the coefficient, so -12.50 is -1250 with exponent
// -2, while leading zeros go: 007.0100 is 70100 with exponent -4.
TEST(AmountFromString, AcceptsWhatPostgresReturns) {
  const std::vector<ParseCase> cases = {
      {"7", "7", 0},
      {"-12.50", "-1250", -2},
      {"+3", "3", 0},
      {".5", "5", -1},
      {"5.", "5", 0},
      {"-.25", "-25", -2},
      {"0", "0", 0},
      {"007.0100", "70100", -4},
      {"-0.000125", "-125", -6},
      {"1.25e-05", "125", -7},
      {"1e+20", "1", 20},
      {"1E+3", "1", 3},
      {"2.5E10", "25", 9},
      {"3e0", "3", 0},
      {"123456789012345678901234567890.5", "1234567890123456789012345678905", -1},
      {"1e-2147483648", "1", -2147483648},
      {"1e2147483647", "1", 2147483647},
      // The fractional digits bring the written exponent back into range.
      {"0.1e2147483648", "1", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Amount amount = Parse(c.text);
    EXPECT_EQ(amount.Coefficient().get_str(), c.coefficient);
    EXPECT_EQ(amount.Exponent(), c.exponent);
  }
}

// The range check applies to the final exponent, not just the written one: in 1.5e-2147483648 the
// written exponent fits int32, but the fractional digit takes it one below the minimum. Spaces,
// signs without digits and the special float names are errors too.
TEST(AmountFromString, RejectsWhatIsNotANumberNamingTheText) {
  const std::vector<std::string> rejects = {
      "",
      "abc",
      "1.2.3",
      "NaN",
      "nan",
      "Infinity",
      "-Infinity",
      "inf",
      "1e",
      "1e+",
      "1e-",
      "+",
      "-",
      ".",
      "-.",
      "e5",
      ".e5",
      " 1",
      "1 ",
      "1,5",
      "0x10",
      "--1",
      "+-1",
      "1e5.5",
      "1e2e3",
      "12a",
      "1_000",
      // Exponents that do not fit in int32.
      "1e2147483648",
      "1e-2147483649",
      "1.5e-2147483648",
      "1e99999999999999999999999",
  };
  for (const auto& text : rejects) {
    // The quotes make the empty text and the ones with a space at an edge readable in a failure.
    SCOPED_TRACE("\"" + text + "\"");
    auto [amount, err] = Amount::FromString(text);
    ASSERT_TRUE(err);
    EXPECT_NE(err->Message().find(text), std::string::npos) << err->Message();
  }
}

// A negative exponent places the decimal point, adding zeros in front if needed (125 with -6 is
// 0.000125), and a positive one appends zeros (15 with 2 is 1500). Zero prints as a bare 0
// whatever its exponent.
TEST(AmountString, PlainDigitsWithoutTrailingFractionalZeros) {
  const std::vector<std::tuple<Amount, std::string>> cases = {
      {A("15", -1), "1.5"},
      {A("150", -2), "1.5"},
      {A("150", -1), "15"},
      {A("15", 2), "1500"},
      {A("-5", -1), "-0.5"},
      {A("125", -6), "0.000125"},
      {A("0", 5), "0"},
      {A("0", -3), "0"},
      {Amount(), "0"},
      {A("-1234567", 0), "-1234567"},
      {A("1", -1), "0.1"},
      {A("-100", -2), "-1"},
      {A("-1001", -3), "-1.001"},
      {A("1", 25), "10000000000000000000000000"},
  };
  for (const auto& [amount, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(amount.String(), text);
    // The text form reads back as the same number.
    EXPECT_EQ(Parse(amount.String()), amount);
  }
}

// The digits are those of the shortest text that names the double, so 0.1 is 1 with exponent -1
// and not its long binary expansion. Negative zero loses its sign, and NaN and infinity become
// zero instead of an error.
TEST(AmountFromDouble, ShortestDecimalThatRoundTrips) {
  const std::vector<std::tuple<double, std::string, int32_t>> cases = {
      {0.25, "25", -2},       {0.0, "0", 0},
      {-0.0, "0", 0},         {0.1, "1", -1},
      {1e20, "1", 20},        {1.25e-05, "125", -7},
      {-2.5, "-25", -1},      {3.0, "3", 0},
      {std::nan(""), "0", 0}, {std::numeric_limits<double>::infinity(), "0", 0},
  };
  for (const auto& [value, coefficient, exponent] : cases) {
    SCOPED_TRACE(value);
    const Amount amount = Amount::FromDouble(value);
    EXPECT_EQ(amount.Coefficient().get_str(), coefficient);
    EXPECT_EQ(amount.Exponent(), exponent);
  }
  // The largest and the smallest positive double, a repeating fraction and a negative value must
  // come back bit for bit equal, so the comparison is exact.
  for (double value :
       {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 1.0 / 3.0, -123456.789}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Amount::FromDouble(value).ToDouble(), value);
  }
}

// Values outside a double's range go to zero or to an infinity of the same sign, without an error.
TEST(AmountToDouble, NearestDouble) {
  EXPECT_EQ(Parse("0.1").ToDouble(), 0.1);
  EXPECT_EQ(Parse("-1234567.89").ToDouble(), -1234567.89);
  EXPECT_EQ(Parse("1e-2000000000").ToDouble(), 0.0);
  EXPECT_EQ(Parse("1e2000000000").ToDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Parse("-1e2000000000").ToDouble(), -std::numeric_limits<double>::infinity());
}

// The int64 minimum is listed because its magnitude has no positive int64 counterpart, so a
// conversion that negated it first would overflow.
TEST(AmountFromInt, CoefficientWithExponentZero) {
  for (int64_t value : {int64_t{0}, int64_t{42}, int64_t{-7}, std::numeric_limits<int64_t>::max(),
                        std::numeric_limits<int64_t>::min()}) {
    const Amount amount = Amount::FromInt(value);
    EXPECT_EQ(amount.Coefficient().get_str(), std::to_string(value));
    EXPECT_EQ(amount.Exponent(), 0);
  }
}

// The operand with the larger exponent is scaled to the smaller one: 1.5 becomes 150 with exponent
// -2, and adding 25 gives 175.
TEST(AmountAdd, ExactWithTheSmallerExponent) {
  const Amount sum = Parse("1.5").Add(Parse("0.25"));
  EXPECT_EQ(sum.Coefficient(), 175);
  EXPECT_EQ(sum.Exponent(), -2);

  // Zero takes part with its own exponent 0, so 15 with exponent 2 is scaled to 1500 rather than
  // returned as it was.
  const Amount withZero = Amount().Add(A("15", 2));
  EXPECT_EQ(withZero.Coefficient(), 1500);
  EXPECT_EQ(withZero.Exponent(), 0);

  EXPECT_EQ(Parse("1e10").Add(Parse("1e-10")).String(), "10000000000.0000000001");
  EXPECT_EQ(Parse("-0.1").Add(Parse("0.1")).String(), "0");
  // Operands are left unchanged.
  const Amount a = Parse("2.5");
  (void)a.Add(Parse("1"));
  EXPECT_EQ(a.String(), "2.5");
}

// Coefficients multiply and exponents add, with no reduction afterwards: 15 times 2 is 30 with
// exponent -1, not 3 with exponent 0.
TEST(AmountMul, ExactProductAndExponentRange) {
  auto [product, err] = Parse("1.5").Mul(Parse("2"));
  ASSERT_FALSE(err);
  EXPECT_EQ(product.Coefficient(), 30);
  EXPECT_EQ(product.Exponent(), -1);
  EXPECT_EQ(Parse("123456789.123456789").Mul(Parse("-987654321.987654321")).value.String(),
            "-121932631356500531.347203169112635269");

  // 2147483640 + 7 is exactly the int32 maximum, the last sum that is accepted.
  auto [top, topErr] = A("1", 2147483640).Mul(A("1", 7));
  ASSERT_FALSE(topErr);
  EXPECT_EQ(top.Exponent(), 2147483647);

  // Each pair's exponent sum falls outside int32. The zero product is refused too, as the
  // exponents are added whatever the coefficients are.
  for (const auto& [a, b] : std::vector<std::pair<Amount, Amount>>{{A("1", 2147483647), A("1", 1)},
                                                                   {A("1", -2147483648), A("1", -1)},
                                                                   {A("0", 2147483647), A("0", 2147483647)}}) {
    auto [value, overflow] = a.Mul(b);
    EXPECT_TRUE(overflow);
  }
}

// The fraction is dropped, so -1.99 gives -1 and -0.5 gives 0. Values past either int64 end give
// that end: 9223372036854775808 is one above the maximum and returns the maximum.
TEST(AmountIntPart, TruncatesTowardZeroAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1.99", 1},
      {"-1.99", -1},
      {"-0.5", 0},
      {"1.5e3", 1500},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"1e19", kMax},
      {"-1e19", kMin},
      {"1e2000000000", kMax},
      {"1e-2000000000", 0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Parse(text).IntPart(), expected);
  }
}

// The whole part comes back as a value of the caller's own: raising the returned 42 to 43 must
// leave the amount's whole part at 42.
TEST(AmountIntPartBig, FreshTruncatedValue) {
  EXPECT_EQ(Parse("1e30").IntPartBig().get_str(), "1000000000000000000000000000000");
  EXPECT_EQ(Parse("-123.9").IntPartBig(), -123);
  EXPECT_EQ(Parse("0.999").IntPartBig(), 0);
  const Amount a = Parse("42.5");
  mpz_class whole = a.IntPartBig();
  whole += 1;
  EXPECT_EQ(a.IntPartBig(), 42);
}

// The value decides, not the sign of the exponent: 150 with exponent -1 is 15, a whole number,
// while -1001 with exponent -3 is -1.001.
TEST(AmountIsInteger, WhateverTheExponent) {
  const std::vector<std::pair<Amount, bool>> cases = {
      {A("150", -1), true},   {A("15", -1), false},    {A("0", -5), true},           {A("15", 3), true},
      {A("-1000", -3), true}, {A("-1001", -3), false}, {A("1", -2000000000), false},
  };
  for (const auto& [amount, expected] : cases) {
    // The trace shows the parts because the plain text of 1 with exponent -2000000000 would be
    // about two billion digits long.
    SCOPED_TRACE(amount.Coefficient().get_str() + "e" + std::to_string(amount.Exponent()));
    EXPECT_EQ(amount.IsInteger(), expected);
  }
}

// Order and equality ignore how a number is held: 1.50 equals 1.5, and zeros with different
// exponents are equal.
TEST(AmountCompare, Numeric) {
  EXPECT_EQ(Parse("1.50"), Parse("1.5"));
  EXPECT_EQ(A("0", 5), A("0", -3));
  EXPECT_EQ(Parse("1000"), Parse("1e3"));
  EXPECT_LT(Parse("-1"), Amount());
  EXPECT_LT(Amount(), Parse("0.0001"));
  EXPECT_LT(Parse("-2"), Parse("-1.5"));
  EXPECT_LT(Parse("999"), Parse("1e3"));
  EXPECT_GT(Parse("1000.0001"), Parse("1e3"));
  EXPECT_LT(Parse("1e-10"), Parse("1"));
  // Far-apart exponents compare without building huge powers of ten.
  EXPECT_GT(Parse("1e2000000000"), Parse("1e-2000000000"));
  // With both signs negative the larger magnitude is the smaller number, so the order of the
  // previous check turns round.
  EXPECT_LT(Parse("-1e2000000000"), Parse("-1e-2000000000"));
  EXPECT_NE(Parse("1e2000000000"), Parse("1e-2000000000"));
}

// A minus sign in front of zero is not kept, so "-0" is zero and not negative.
TEST(AmountSign, NegativeAndZero) {
  EXPECT_TRUE(Parse("-0.1").IsNegative());
  EXPECT_FALSE(Parse("-0").IsNegative());
  EXPECT_TRUE(Parse("-0").IsZero());
  EXPECT_TRUE(Amount().IsZero());
  EXPECT_FALSE(Parse("0.001").IsZero());
}

}  // namespace
}  // namespace utils
