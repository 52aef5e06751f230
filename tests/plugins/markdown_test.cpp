/*
 * Checks the Markdown escaping against fixed strings: outside an entity the opening marks get a
 * backslash, while "]" stays as it is.
 */
#include "plugins/markdown.h"

#include <gtest/gtest.h>

namespace {

TEST(Markdown, EscapesMarksOutsideEntities) {
  const std::pair<std::string, std::string> cases[] = {
      {"Привет", "Привет"},
      {"Foo_Bar", "Foo\\_Bar"},
      {"a*b`c[d]", "a\\*b\\`c\\[d]"},
      {"shop_auto", "shop\\_auto"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(plugins::EscapeMarkdown(in), want);
  }
}

TEST(Markdown, SplitsBoldEntityAroundStars) {
  // The caller adds the outer stars, so the star in the name closes the bold part, stands escaped
  // between, and opens it again.
  EXPECT_EQ(plugins::EscapeMarkdownBold("A*B"), "A*\\**B");
  EXPECT_EQ(plugins::EscapeMarkdownBold("Snake_Case"), "Snake_Case");
}

}  // namespace
