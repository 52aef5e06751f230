#include "tessera/dispatch/text.h"

#include <gtest/gtest.h>

namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  !work \t\n", "!work"},
      {"\xC2\xA0!work\xE3\x80\x80", "!work"},      // U+00A0 and U+3000
      {"\xE2\x80\x8A!work\xE2\x80\xA8", "!work"},  // U+200A and U+2028
      {"\xC0\xA0!work", "\xC0\xA0!work"},          // an overlong blank is no blank
      {"\xED\xA0\x80 x", "\xED\xA0\x80 x"},        // a surrogate is malformed
      {"\xE2\x80", "\xE2\x80"},                    // cut short
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(tessera::TrimSpace(in), want);
  }
}

}  // namespace
