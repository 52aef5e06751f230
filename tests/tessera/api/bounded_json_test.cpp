// Looking at JSON text before it is parsed: depth, members and elements, and
// the prefix a log line shows. Deep input must cost no stack: the 10^5-deep
// cases run under AddressSanitizer's smaller frames as well.
#include "tessera/api/bounded_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks helpers that work on JSON as text, using short hand-written inputs and very deep ones
// made by Nested. Nested puts levels copies of open before inner and as many copies of close after
// it, so Nested(2) is [[1]]. The depth tests set the limit at 64 levels and step one past it. The
// splitting test chains the helpers: TopLevelValue cuts out the result array, ArrayElements splits
// it, and one element goes back into TopLevelValue.
std::string Nested(size_t levels, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "1") {
  std::string text;
  text.reserve(levels * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(BoundedJsonTest, DepthCountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    size_t max;
    bool within;
  };
  // The limit is inclusive: 64 levels pass with max 64 and 65 do not, and even [] is one level too
  // many for max 0. In the escaped backslash row the depth is 3; a scan that took the quote after
  // it as escaped would count only 1 and wrongly pass.
  const std::vector<Case> cases = {
      {"1", 0, true},
      {"[]", 0, false},
      {Nested(64), 64, true},
      {Nested(65), 64, false},
      {Nested(64, "{\"a\":", "}"), 64, true},
      {Nested(65, "{\"a\":", "}"), 64, false},
      {R"({"a":"[[[[[[{{{{"})", 1, true},
      {R"({"a":"\"[[[["})", 1, true},           // an escaped quote does not end the string
      {R"({"a":"\\",  "b":[[1]]})", 2, false},  // an escaped backslash does
      {"]]]]][[", 2, true},                     // malformed: left to the parser
      {Nested(100000), 64, false},
  };
  for (const Case& c : cases) {
    // Only the first 40 characters are traced, since the deepest text is 200001 bytes long.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(tessera::WithinDepth(c.text, c.max), c.within);
  }
}

TEST(BoundedJsonTest, ParseBoundedRefusesDeepTextBeforeParsing) {
  auto [deep, err] = tessera::ParseBounded(Nested(100000, "{\"a\":", "}"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "nesting deeper than 64 levels");
  auto [ok, okErr] = tessera::ParseBounded(Nested(64));
  EXPECT_FALSE(okErr);
  // Shallow but cut short: this gets past the depth check, so the error has to come from the
  // parser.
  auto [bad, badErr] = tessera::ParseBounded("{\"a\":");
  EXPECT_TRUE(badErr);
}

TEST(BoundedJsonTest, SplitsMembersAndElementsWhateverTheirDepth) {
  // Each level opens an object and an array, so deep is 800001 bytes with 200000 brackets open at
  // its middle.
  const std::string deep = Nested(100000, "{\"k\":[", "]}");
  const std::string answer = R"( {"ok" : true, "result":[ {"update_id":7}, )" + deep +
                             R"( ,{"update_id":9,"text":"a,b]}\"{"} ], "x\"y":null} )";
  auto members = tessera::TopLevelMembers(answer);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "ok");
  EXPECT_EQ((*members)[0].second, "true");
  // Keys come back as they are written, with the backslash of the escape still in them.
  EXPECT_EQ((*members)[2].first, R"(x\"y)");
  auto result = tessera::TopLevelValue(answer, "result");
  ASSERT_TRUE(result);
  auto elements = tessera::ArrayElements(*result);
  ASSERT_TRUE(elements);
  ASSERT_EQ(elements->size(), 3u);
  EXPECT_EQ((*elements)[0], R"({"update_id":7})");
  EXPECT_EQ((*elements)[1].size(), deep.size());
  EXPECT_EQ((*elements)[2], R"({"update_id":9,"text":"a,b]}\"{"})");
  EXPECT_EQ(tessera::TopLevelValue((*elements)[2], "update_id"), "9");

  // An empty array gives an empty list, which differs from the missing value that malformed text
  // gives below.
  EXPECT_EQ(tessera::ArrayElements("[]"), std::vector<std::string_view>{});
  for (const std::string& bad : std::vector<std::string>{"", "[1,]", "[1 2]", "[\"open]", "[[1]", Nested(5) + "]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tessera::ArrayElements(bad));
  }
  for (const std::string bad : {"{\"a\" 1}", "{\"a\":1} x", "{\"a\":[}", "{1:2}", "{\"a\":1,}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tessera::TopLevelMembers(bad));
  }
}

TEST(BoundedJsonTest, ShownPrefixIsShortValidAndPrintable) {
  struct Case {
    std::string raw;
    size_t max;
    std::string shown;
  };
  // max counts bytes of raw, not characters: имя is six bytes, and a cut at 3 would split the
  // second letter, so only the two bytes of и stay. The literal with \xFF is in two pieces because
  // b would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"{\"a\":1}", 100, "{\"a\":1}"},
      {"abcdef", 3, "abc..."},
      {"a\nb\x01", 10, "a\\x0Ab\\x01"},
      {"имя", 100, "имя"},
      {"имя", 3, "и..."},  // not cut inside a character
      {"a\xFF"
       "b",
       10, "a\\xFFb"},
      {"a\xED\xA0\x80", 10, "a\\xED\\xA0\\x80"},  // an encoded surrogate is no UTF-8
      {std::string("x\0y", 3), 10, "x\\x00y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(tessera::ShownPrefix(c.raw, c.max), c.shown);
  }
  // A byte grows to at most four characters, as in \x01, and the dots add three, so 200 bytes show
  // as at most 803.
  EXPECT_LE(tessera::ShownPrefix(std::string(100000, '\x01'), 200).size(), 4u * 200 + 3);
}

}  // namespace
