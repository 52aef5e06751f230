// The retry policy of Bot API calls, as a table.
#include <gtest/gtest.h>

#include "tessera/api/client.h"
#include "tessera/delivery/backoff.h"
#include "tessera/delivery/retry.h"

namespace {

using namespace std::chrono_literals;
using tessera::ApiCall;
using tessera::RetryAction;

// The Bot API answered ok:false with code.
ApiCall Answer(int64_t code, std::optional<int64_t> retryAfter = std::nullopt) {
  ApiCall a;
  // The message is just the code in brackets, so Answer(429, 3) reads "[429]". The code and
  // retry_after that the cases vary are in the api field.
  a.err = utils::Error("[" + std::to_string(code) + "]");
  a.api = tessera::ApiError{code, "", retryAfter};
  return a;
}

// An answer that is no Bot API envelope (a proxy's error page).
ApiCall Page(long status) {
  ApiCall a;
  a.err = utils::Error("decoding response");
  // The api field stays unset, so only the HTTP status tells one page from another. The true is
  // the flag NoAnswer takes as bodySent.
  a.http = tessera::HttpError{status, true};
  return a;
}

// Status 0 stands for no response at all. bodySent then decides for a call that is not idempotent:
// unsent, it is retried after a back-off; sent, the message may already have arrived, so the
// outcome is kUncertain.
ApiCall NoAnswer(bool bodySent) {
  ApiCall a;
  a.err = utils::Error("connection refused");
  a.http = tessera::HttpError{0, bodySent};
  return a;
}

TEST(RetryTest, Decisions) {
  ApiCall ok;
  struct Case {
    const char* name;
    ApiCall attempt;
    bool idempotent;
    // Retries already made, counted apart for the two causes. The back-off starts at 500ms and
    // doubles with each earlier one: after 3 it is 500 * 2^3 = 4000ms, and after 9 it is held at
    // 8000ms.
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
      {"a proxy's 502 page", Page(502), false, 0, 0, 0ms, RetryAction::kBackoff, 500ms},
      {"a proxy's 429 page is no rate limit", Page(429), false, 0, 0, 0ms, RetryAction::kDone, 0ms},
      {"an unreadable 200", Page(200), false, 0, 0, 0ms, RetryAction::kDone, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = tessera::DecideRetry(c.attempt, c.idempotent, c.backoffRetries, c.rateLimitRetries, c.elapsed);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.wait, c.wait);
  }
}

TEST(RetryTest, AttemptsCountTheRetriesTheyAskFor) {
  tessera::Attempts attempts;
  const auto t0 = std::chrono::steady_clock::now();
  attempts.Begin(t0);
  EXPECT_EQ(attempts.After(Answer(500), true, t0, {}).wait, 500ms);
  // A 429 does not advance the back-off. The refused connection below is therefore the second
  // back-off, 1000ms, and not the third, 2000ms.
  EXPECT_EQ(attempts.After(Answer(429, 2), true, t0 + 1s, {}).wait, 2000ms);
  EXPECT_EQ(attempts.After(NoAnswer(false), true, t0 + 3s, {}).wait, 1000ms) << "the second back-off doubles";
  // The first attempt and the three retries asked for above.
  EXPECT_EQ(attempts.Made(), 4);
  EXPECT_EQ(attempts.After(Answer(500), true, t0 + 29s, {}).action, RetryAction::kGiveUp);
  EXPECT_EQ(attempts.Made(), 4) << "a retry given up is not counted";
}

TEST(RetryTest, OneDoublingBackoff) {
  struct Case {
    int failures;
    // Nothing to wait for without a failure, then 500ms doubled for each further one: 6 failures
    // give 500 * 2^5 = 16000ms, while 7 would give 32000ms and are held at 30000ms.
    std::chrono::milliseconds want;
  } cases[] = {{0, 0ms}, {1, 500ms}, {2, 1000ms}, {3, 2000ms}, {6, 16000ms}, {7, 30000ms}, {40, 30000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(tessera::DoublingBackoff(c.failures, 500ms, 30000ms), c.want);
    // Without a retry_after, polling has the same start and cap, so one table serves both
    // functions.
    EXPECT_EQ(tessera::PollBackoff(c.failures, std::nullopt), c.want);
  }
  // One failure alone would wait 500ms, less than the 5 s asked for.
  EXPECT_EQ(tessera::PollBackoff(1, 5), 5000ms) << "retry_after wins when longer";
  EXPECT_EQ(tessera::RetryBackoff(5), 8000ms) << "capped at the policy's max";
}

// A repeated send would put a second message in the chat, while the calls in the second list can
// be repeated without such a duplicate. DecideRetry takes this property as its idempotent
// argument.
TEST(RetryTest, WhichMethodsMayArriveTwice) {
  for (const char* m : {"sendMessage", "sendPhoto", "forwardMessage", "copyMessage"})
    EXPECT_FALSE(tessera::IsIdempotent(m)) << m;
  for (const char* m : {"getMe", "getUpdates", "setMyCommands", "deleteWebhook"})
    EXPECT_TRUE(tessera::IsIdempotent(m)) << m;
}

}  // namespace
