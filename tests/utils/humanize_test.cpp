/*
 * Checks how large numbers are made readable: digits grouped with apostrophes, and a short form
 * such as "(1 млн.)" that pairs the first group with a word for the number of groups after it. The
 * word table, the count of divisions by a base and the grouping are tested first, then the short
 * form that shows their combined result. Standard output is captured around some calls because
 * formatting a fractional amount also prints it.
 */
#include "utils/humanize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utils {
namespace {

// A failed parse marks the test as failed but still returns an amount, so the cases after it run.
Amount Parse(std::string_view text) {
  auto [amount, err] = Amount::FromString(text);
  EXPECT_FALSE(err) << text;
  return amount;
}

// Written as text because the powers used here, up to 10^42, do not fit in a built-in integer.
std::string PowerOfTen(int n) { return "1" + std::string(n, '0'); }

TEST(NumberNames, ThirteenWordsKeyedFromOne) {
  ASSERT_EQ(NumberNames.size(), 13u);
  EXPECT_EQ(NumberNames.begin()->first, 1);
  EXPECT_EQ(NumberNames.rbegin()->first, 13);
  EXPECT_EQ(NumberNames.at(1), "тыс.");
  EXPECT_EQ(NumberNames.at(2), "млн.");
  EXPECT_EQ(NumberNames.at(5), "квадрлн.");
  EXPECT_EQ(NumberNames.at(10), "нонилн.");
  EXPECT_EQ(NumberNames.at(13), "дуодецилн.");
}

// Counts whole divisions while the number is at least the base: 8 in base 2 goes 4, 2, 1 and gives
// 3, while 7 goes 3, 1 and gives 2.
TEST(Oom, DivisionsBeforeFallingBelowTheBase) {
  const std::vector<std::tuple<std::string, int, int>> cases = {
      {"0", 1000, 0},       {"999", 1000, 0},           {"1000", 1000, 1}, {"999999", 1000, 1},
      {"1000000", 1000, 2}, {PowerOfTen(42), 1000, 14}, {"8", 2, 3},       {"7", 2, 2},
  };
  for (const auto& [n, base, expected] : cases) {
    SCOPED_TRACE(n + " base " + std::to_string(base));
    EXPECT_EQ(oom(mpz_class(n), base), expected);
  }
}

// Groups after the first keep their zeros, so 1005 is 1'005 and not 1'5. The minus sign is no
// digit, so -999 gets no separator.
TEST(BigComma, GroupsOfThreeWithInnerZeros) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "0"},
      {"999", "999"},
      {"42", "42"},
      {"1000", "1'000"},
      {"1005", "1'005"},
      {"1042", "1'042"},
      {"-1234", "-1'234"},
      {"-999", "-999"},
      {"100000", "100'000"},
      {"1234567", "1'234'567"},
      {PowerOfTen(39), "1'000'000'000'000'000'000'000'000'000'000'000'000'000"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    const mpz_class b(value);
    EXPECT_EQ(BigComma(b), expected);
    // The argument must still hold its value, sign included, after the call.
    EXPECT_EQ(b.get_str(), value);
  }
}

struct DecimalCase {
  Amount amount;
  std::string result;
  std::string printed;  // what goes to standard output
};

// Whether anything is printed depends on the value, not on the exponent: 150 with exponent -1 is
// the whole number 15 and prints nothing. The printed text has no grouping.
TEST(DecimalComma, GroupsTheIntegerPartAndPrintsFractionalAmounts) {
  const std::vector<DecimalCase> cases = {
      {Parse("1234567"), "1'234'567", ""},
      {Parse("1234567.50"), "1'234'567.5", "1234567.5\n"},
      {Amount(mpz_class(150), -1), "15", ""},
      {Parse("0.000125"), "0.000125", "0.000125\n"},
      {Parse("-0.5"), "-0.5", "-0.5\n"},
      {Parse("-1234.5"), "-1'234.5", "-1234.5\n"},
      {Parse("-1234"), "-1'234", ""},
      {Parse("1.5e3"), "1'500", ""},
      {Parse("1e39"), "1'000'000'000'000'000'000'000'000'000'000'000'000'000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount.String());
    testing::internal::CaptureStdout();
    const std::string result = DecimalComma(c.amount);
    // The capture ends before the checks, so their failure reports are not swallowed.
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(printed, c.printed);
  }
}

// 1234567 groups as 1'234'567: first group 1, two groups after it, and word 2 is "млн.". The first
// group is cut, not rounded. With no further group, or with 14 of them as in 10^42, there is no
// word and the space before the bracket stays.
TEST(Short, FirstGroupAndTheWordForTheGroupCount) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1234567", "(1 млн.)"},
      {"1000", "(1 тыс.)"},
      {"12345.67", "(12 тыс.)"},
      {"-1234", "(-1 тыс.)"},
      {"500", "(500 )"},
      {"12.5", "(12.5 )"},
      {"0", "(0 )"},
      {"999999999999", "(999 млрд.)"},
      {PowerOfTen(39), "(1 дуодецилн.)"},
      {PowerOfTen(42), "(1 )"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    testing::internal::CaptureStdout();
    const auto [result, err] = Short(text);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err);
    EXPECT_EQ(result, expected);
  }
}

// Regression: text that is not a number ended the whole process.
TEST(ShortTest, UnparseableTextIsAnErrorNotAnExit) {
  // The grouped form is for reading only: "1'000" is not accepted back as a number.
  for (const char* text : {"12abc", "", "1'000"}) {
    SCOPED_TRACE(text);
    const auto [result, err] = Short(text);
    ASSERT_TRUE(err);
    EXPECT_NE(err->Message().find(text), std::string::npos) << err->Message();
    EXPECT_EQ(result, "");
  }
}

}  // namespace
}  // namespace utils
