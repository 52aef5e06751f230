// What the client does with a failed Bot API call: wait and send again when
// the Bot API asks for it (429) or could not be reached, give up otherwise.
// A pure policy, so that the outgoing queue and the direct calls agree and
// tests can walk it through a table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tessera {

// Failures to reach the Bot API (5xx, no connection): capped exponential
// back-off, and the call is given up once this much time has gone by since
// its first attempt.
inline constexpr std::chrono::milliseconds kRetryBackoffInitial{500};
inline constexpr std::chrono::milliseconds kRetryBackoffMax{8000};
inline constexpr std::chrono::milliseconds kRetryTimeBudget{30000};
// 429 answers: the call waits retry_after each time, at most this many times.
inline constexpr int kMaxRateLimitRetries = 10;
// A 429 without retry_after waits this long.
inline constexpr std::chrono::seconds kDefaultRetryAfter{1};

// What one attempt of a call came to, as far as retrying is concerned.
struct AttemptResult {
  bool ok = false;
  int64_t errorCode = 0;              // error_code of an ok:false answer; 0 otherwise
  std::optional<int64_t> retryAfter;  // parameters.retry_after
  bool transportFailed = false;       // no answer at all (refused, reset, timed out)
  bool bodySent = false;              // the request body went out before the failure
  std::string description;            // the Bot API's description (ok:false)
};

enum class RetryAction {
  kDone,       // success, or a failure that sending again cannot mend
  kRateLimit,  // 429: wait `wait`, then send again
  kBackoff,    // 5xx or unreachable: wait `wait`, then send again
  kGiveUp,     // retryable, but the budget is spent
  kUncertain,  // no answer after the request went out: not sent again (it may have arrived)
};

struct RetryDecision {
  RetryAction action = RetryAction::kDone;
  std::chrono::milliseconds wait{0};
};

// The bounds of retrying after 5xx or an unreachable Bot API (tests shorten them).
struct RetryPolicy {
  std::chrono::milliseconds initial = kRetryBackoffInitial;
  std::chrono::milliseconds max = kRetryBackoffMax;
  std::chrono::milliseconds budget = kRetryTimeBudget;
};

// The wait before retry number `retry` (1 for the first) after 5xx or an
// unreachable Bot API: initial, doubled each time, at most max.
std::chrono::milliseconds RetryBackoff(int retry, const RetryPolicy& policy = {});

// Decides after an attempt. `idempotent`: the method may arrive twice without
// harm. `backoffRetries` and `rateLimitRetries` count the retries made so far;
// `elapsed` is the time since the first attempt.
RetryDecision DecideRetry(const AttemptResult& attempt, bool idempotent, int backoffRetries, int rateLimitRetries,
                          std::chrono::milliseconds elapsed, const RetryPolicy& policy = {});

// Methods whose second arrival would show twice in a chat.
bool IsIdempotent(const std::string& method);

// An ok:false answer that says the Markdown of the text does not parse.
bool IsEntityParseError(const AttemptResult& attempt);

}  // namespace tessera
