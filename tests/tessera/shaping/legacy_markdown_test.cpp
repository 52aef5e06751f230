#include "tests/support/legacy_markdown.h"

#include <gtest/gtest.h>

namespace {

TEST(LegacyMarkdown, AcceptsWhatTheBotApiAccepts) {
  const std::pair<std::string, std::string> cases[] = {
      {"*Аска* из \"*Евангелион*\"", "Аска из \"Евангелион\""},
      {"Foo\\_Bar", "Foo_Bar"},
      {"*A*\\**B*", "A*B"},
      {"*Snake_Case*", "Snake_Case"},
      {"`a*b`", "a*b"},
      {"[ссылка](http://x)", "ссылка"},
      {"plain", "plain"},
  };
  for (const auto& [in, plain] : cases) {
    SCOPED_TRACE(in);
    auto [text, err] = testsupport::ParseLegacyMarkdown(in);
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(text.plain, plain);
  }
}

TEST(LegacyMarkdown, RefusesAnOpenEntity) {
  for (const std::string in : {"Foo_Bar", "*a", "a*b*c*", "`x", "[x"}) {
    SCOPED_TRACE(in);
    auto [text, err] = testsupport::ParseLegacyMarkdown(in);
    ASSERT_TRUE(err);
    EXPECT_NE(err->Message().find("can't parse entities"), std::string::npos);
  }
}

}  // namespace
