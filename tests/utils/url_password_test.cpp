#include "utils/url_password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(UrlPasswordTest, Cases) {
  struct Case {
    const char* url;
    const char* password;
  } cases[] = {
      {"postgresql://bot:s3cret@db:5432/game", "s3cret"},
      {"mongodb://bot:p@ss@a,b/?replicaSet=r", "p@ss"},  // up to the last '@'
      {"mongodb://bot:with:colons@host", "with:colons"},
      {"postgresql://bot:Zq?Xv#Wk@db/game?sslmode=disable", "Zq?Xv#Wk"},
      {"postgresql://bot@db/game", ""},   // no password
      {"postgresql://db:5432/game", ""},  // no user information
      {"host=db password=x", ""},         // not a URL
      {"postgresql://bot:@db/game", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::UrlPassword(c.url), c.password) << c.url;
}

TEST(PercentTest, EncodedAndDecoded) {
  EXPECT_EQ(utils::PercentEncoded("Zq?Xv#Wk@Jy%zz-._~"), "Zq%3FXv%23Wk%40Jy%25zz-._~");
  EXPECT_EQ(utils::PercentEncoded("a:b", true), "a%3ab");
  EXPECT_EQ(utils::PercentDecoded("Zq%3FXv%23Wk%40Jy%25zz"), "Zq?Xv#Wk@Jy%zz");
  // Invalid escapes stay as they are.
  EXPECT_EQ(utils::PercentDecoded("Jy%zz%4"), "Jy%zz%4");
}

// The messages libpq gives for URLs whose password holds reserved characters
// as they stand: each quotes a piece of the password cut at one of them.
TEST(MaskPasswordTest, NoPieceOfThePasswordIsLeft) {
  struct Case {
    const char* password;
    const char* message;
  } cases[] = {
      {"Zq/Xv?Wk", R"(invalid URI query parameter: "Wk@127.0.0.1:1/db?sslmode")"},
      {"Zq?Xv#Wk@Jy%zz", R"(invalid percent-encoded token: "Jy%zz@127.0.0.1")"},
      {"Zq@Xv:Wk", R"(invalid integer value "Wk@127.0.0.1:1" for connection option "port")"},
      {"Zq@Xv[Wk", R"(could not translate host name "Xv[Wk@127.0.0.1" to address)"},
      {"Zq%3FXv", R"(password "Zq?Xv" and "Zq%3FXv" and "Zq%3fXv")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string masked = utils::MaskPassword(c.message, c.password);
    for (const char* piece : {"Zq", "Xv", "Wk", "Jy", "zz"}) EXPECT_EQ(masked.find(piece), std::string::npos) << masked;
    EXPECT_NE(masked.find("***"), std::string::npos) << masked;
  }
  EXPECT_EQ(utils::MaskPassword("nothing to hide", ""), "nothing to hide");
}

}  // namespace
