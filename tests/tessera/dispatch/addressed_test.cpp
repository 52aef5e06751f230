// The "@name" after a command word of the "/" prefix: ours, another bot's, or none.
#include "tessera/dispatch/addressed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(OwnCommandTest, Table) {
  struct Case {
    std::string rest;
    std::string own;
    std::optional<std::string> want;
  } cases[] = {
      {"работать", "test_bot", "работать"},
      {"работать@test_bot", "test_bot", "работать"},
      {"работать@Test_Bot", "test_bot", "работать"},
      {"устроиться@test_bot 2", "test_bot", "устроиться 2"},
      {"устроиться@test_bot\n2", "test_bot", "устроиться\n2"},
      {"работать@otherbot", "test_bot", std::nullopt},
      {"работать@test_bot2", "test_bot", std::nullopt},
      {"работать@otherbot 2", "test_bot", std::nullopt},
      {"работать@", "test_bot", "работать@"},                          // no name: nobody's
      {"@test_bot", "test_bot", "@test_bot"},                          // no command word
      {"перевести @test_bot 5", "test_bot", "перевести @test_bot 5"},  // an argument, not an address
      {"работать@test_bot", "", std::nullopt},                         // the bot's own name unknown: never ours
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest + " / " + c.own);
    EXPECT_EQ(tessera::OwnCommand(c.rest, c.own), c.want);
  }
}

}  // namespace
