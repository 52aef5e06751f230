#include "utils/secrets.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kToken = "123456:Zq-TOKEN_secret";
// A password as an operator writes it for a URL (percent-encoded); the
// database sees "Zq?Xv#Wk@Jy%zz".
constexpr const char* kPassword = "Zq%3FXv%23Wk%40Jy%25zz";

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::RegisterSecret(kToken);
    utils::RegisterSecret(kPassword);
    utils::RegisterSecret("abc");  // too short to be masked
  }
  void TearDown() override { utils::ClearSecretsForTesting(); }
};

TEST_F(SecretsTest, EveryFormIsMaskedWhereverItStands) {
  struct Case {
    const char* text;
    const char* masked;
  } cases[] = {
      {"[404] Not Found: /bot123456:Zq-TOKEN_secret/getMe", "[404] Not Found: /bot***/getMe"},
      {"GET /bot123456%3AZq-TOKEN_secret/x and /bot123456%3aZq-TOKEN_secret/y", "GET /bot***/x and /bot***/y"},
      {"password Zq%3FXv%23Wk%40Jy%25zz", "password ***"},
      {"decoded Zq?Xv#Wk@Jy%zz, again Zq?Xv#Wk@Jy%zz", "decoded ***, again ***"},
      {"lower hex Zq%3fXv%23Wk%40Jy%25zz", "lower hex ***"},
      // A bounded prefix of a raw body that ends inside the token.
      {"{\"description\":\"/bot123456:Zq-TO", "{\"description\":\"/bot***"},
      // Too little of it to tell (fewer than kMinSecretTail bytes).
      {"ends in 12345", "ends in 12345"},
      {"abc is not registered", "abc is not registered"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utils::RedactSecrets(c.text), c.masked);
  }
}

TEST(SecretsWithoutRegistration, TextStaysAsItIs) {
  EXPECT_EQ(utils::RedactSecrets("/bot123456:Zq-TOKEN_secret/getMe"), "/bot123456:Zq-TOKEN_secret/getMe");
}

}  // namespace
