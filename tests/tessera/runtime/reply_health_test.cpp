// The replies' part of /healthz: failing sends count only past their limit,
// an accepted reply (failingFor back to 0) clears it, and a stored reply too
// old fails the check only with a store.
#include "tessera/runtime/reply_health.h"

#include <gtest/gtest.h>

#include <string>

namespace tessera {
namespace {

using namespace std::chrono_literals;

TEST(RepliesHealthTest, FailingSendsAndOldStoredRepliesAreReported) {
  struct Case {
    std::chrono::milliseconds failingFor;
    bool durable;
    std::chrono::milliseconds oldest;
    const char* says;  // nullptr: healthy
  };
  const Case cases[] = {
      {0ms, true, 0ms, nullptr},
      {60s, true, 0ms, nullptr},  // at the limit, not past it
      {60001ms, false, 0ms, "replies have failed for 60 s with none accepted (limit 60 s): 500 Internal Server Error"},
      {61s, true, 700s, "replies have failed for 61 s"},  // the sends' failure first
      {0ms, true, 600s, nullptr},
      {0ms, true, 601s, "the oldest stored reply has waited 601 s (more than 600 s)"},
      {0ms, false, 601s, nullptr},  // no store: no stored reply ages
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failingFor.count()) + " ms failing, oldest " + std::to_string(c.oldest.count()));
    ReplyStats sent;
    sent.failingFor = c.failingFor;
    sent.lastFailure = "500 Internal Server Error";
    const auto health = RepliesHealth(sent, c.durable, c.oldest, 600s);
    if (!c.says) {
      EXPECT_FALSE(health) << health->Message();
    } else {
      ASSERT_TRUE(health);
      EXPECT_EQ(health->Message().rfind(c.says, 0), 0u) << health->Message();
    }
  }
}

}  // namespace
}  // namespace tessera
