// The retry policy of Bot API calls, as a table.
#include <gtest/gtest.h>

#include "tessera/send/retry.h"

namespace {

using namespace std::chrono_literals;
using tessera::AttemptResult;
using tessera::RetryAction;

AttemptResult Answer(int64_t code, std::optional<int64_t> retryAfter = std::nullopt) {
  AttemptResult a;
  a.errorCode = code;
  a.retryAfter = retryAfter;
  return a;
}

AttemptResult NoAnswer(bool bodySent) {
  AttemptResult a;
  a.transportFailed = true;
  a.bodySent = bodySent;
  return a;
}

TEST(RetryTest, Decisions) {
  AttemptResult ok;
  ok.ok = true;
  struct Case {
    const char* name;
    AttemptResult attempt;
    bool idempotent;
    int backoffRetries, rateLimitRetries;
    std::chrono::milliseconds elapsed;
    RetryAction action;
    std::chrono::milliseconds wait;
  } cases[] = {
      {"success", ok, false, 0, 0, 0ms, RetryAction::kDone, 0ms},
      {"429 waits retry_after", Answer(429, 3), false, 0, 0, 0ms, RetryAction::kRateLimit, 3000ms},
      {"429 without retry_after", Answer(429), false, 0, 0, 0ms, RetryAction::kRateLimit, 1000ms},
      {"429 too often", Answer(429, 1), false, 0, tessera::kMaxRateLimitRetries, 0ms, RetryAction::kGiveUp, 0ms},
      {"500 first", Answer(500), false, 0, 0, 0ms, RetryAction::kBackoff, 500ms},
      {"502 fourth", Answer(502), false, 3, 0, 4000ms, RetryAction::kBackoff, 4000ms},
      {"503 capped", Answer(503), false, 9, 0, 10000ms, RetryAction::kBackoff, 8000ms},
      {"500 budget spent", Answer(500), false, 6, 0, 25000ms, RetryAction::kGiveUp, 0ms},
      {"refused connection", NoAnswer(false), false, 0, 0, 0ms, RetryAction::kBackoff, 500ms},
      {"no answer after sending a message", NoAnswer(true), false, 0, 0, 0ms, RetryAction::kUncertain, 0ms},
      {"no answer after sending getMe", NoAnswer(true), true, 0, 0, 0ms, RetryAction::kBackoff, 500ms},
      {"400 is final", Answer(400), false, 0, 0, 0ms, RetryAction::kDone, 0ms},
      {"403 is final", Answer(403), true, 0, 0, 0ms, RetryAction::kDone, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = tessera::DecideRetry(c.attempt, c.idempotent, c.backoffRetries, c.rateLimitRetries, c.elapsed);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.wait, c.wait);
  }
}

TEST(RetryTest, WhichMethodsMayArriveTwice) {
  // A repeat of these would put a second message in the chat, so a call whose answer was lost must
  // end as kUncertain instead of being retried.
  for (const char* m : {"sendMessage", "sendPhoto", "forwardMessage", "copyMessage"})
    EXPECT_FALSE(tessera::IsIdempotent(m)) << m;
  for (const char* m : {"getMe", "getUpdates", "setMyCommands", "deleteWebhook"})
    EXPECT_TRUE(tessera::IsIdempotent(m)) << m;
}

}  // namespace
