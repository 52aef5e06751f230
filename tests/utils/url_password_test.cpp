#include "utils/url_password.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlPasswordTest, Cases) {
  struct Case {
    const char* url;
    const char* password;
  } cases[] = {
      {"postgresql://bot:s3cret@db:5432/game", "s3cret"},
      {"mongodb://bot:p@ss@a,b/?replicaSet=r", "p@ss"},  // up to the last '@'
      {"mongodb://bot:with:colons@host", "with:colons"},
      {"postgresql://bot@db/game", ""},   // no password
      {"postgresql://db:5432/game", ""},  // no user information
      {"host=db password=x", ""},         // not a URL
      {"postgresql://bot:@db/game", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::UrlPassword(c.url), c.password) << c.url;
}

}  // namespace
