#include <gtest/gtest.h>

#include "plugins/waifus/search.h"

namespace {

// Every draw of RandRange(0, 100) against the table of outcomes.
TEST(WaifuDrawTable, MapsEveryDraw) {
  struct Range {
    int from, to, rarity;
  };
  const Range table[] = {{0, 0, 5}, {1, 6, 4}, {7, 10, 3}, {11, 89, 0}, {90, 99, 3}};
  for (const auto& range : table) {
    for (int rand = range.from; rand <= range.to; ++rand) {
      SCOPED_TRACE(rand);
      EXPECT_EQ(plugins::waifus::RarityForDraw(rand), range.rarity);
    }
  }
}

}  // namespace
