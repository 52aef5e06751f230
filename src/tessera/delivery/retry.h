// What sending does with a failed Bot API call: wait and send again when the
// Bot API asks for it (429) or could not be reached, give up otherwise. A
// pure policy, so that tests can walk it through a table; Attempts keeps the
// count of one call's retries for the two drivers (the retrying caller, which
// waits on its thread, and the outgoing queue, which puts the call back).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tessera/api/api_call.h"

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
  bool Again() const { return action == RetryAction::kRateLimit || action == RetryAction::kBackoff; }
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
RetryDecision DecideRetry(const ApiCall& attempt, bool idempotent, int backoffRetries, int rateLimitRetries,
                          std::chrono::milliseconds elapsed, const RetryPolicy& policy = {});

// The retries of one call so far.
struct Attempts {
  std::optional<std::chrono::steady_clock::time_point> first;  // when the first attempt began
  int backoffRetries = 0;
  int rateLimitRetries = 0;

  // Marks the beginning of an attempt (the first one sets `first`).
  void Begin(std::chrono::steady_clock::time_point now) {
    if (!first) first = now;
  }
  int Made() const { return 1 + backoffRetries + rateLimitRetries; }
  std::chrono::milliseconds Elapsed(std::chrono::steady_clock::time_point now) const {
    return first ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *first) : std::chrono::milliseconds{0};
  }
  // Decides after the attempt that ended at `now`, counting the retry it asks for.
  RetryDecision After(const ApiCall& attempt, bool idempotent, std::chrono::steady_clock::time_point now,
                      const RetryPolicy& policy);
};

// An ok:false answer that says the Markdown of the text does not parse.
bool IsEntityParseError(const ApiCall& attempt);

}  // namespace tessera
