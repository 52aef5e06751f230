/*
 * Turns the outcome of one Bot API attempt into the next step and keeps no state: the caller
 * counts the retries and the elapsed time and passes them in. A 429 is bounded by its own count
 * and not by the time budget, while 5xx and lost connections share the doubling wait and the
 * budget. Other refusals come back as kDone, like success, so attempt.ok still tells them apart.
 */
#include "tessera/send/retry.h"

#include <algorithm>

namespace tessera {

std::chrono::milliseconds RetryBackoff(int retry, const RetryPolicy& policy) {
  std::chrono::milliseconds wait = policy.initial;
  // Stopping at max also keeps a large retry from overflowing; by default retry 3 waits 500 * 2 *
  // 2 = 2000 ms.
  for (int i = 1; i < retry && wait < policy.max; ++i) wait *= 2;
  return std::min(wait, policy.max);
}

RetryDecision DecideRetry(const AttemptResult& attempt, bool idempotent, int backoffRetries, int rateLimitRetries,
                          std::chrono::milliseconds elapsed, const RetryPolicy& policy) {
  if (attempt.ok) return {};
  if (!attempt.transportFailed && attempt.errorCode == 429) {
    if (rateLimitRetries >= kMaxRateLimitRetries) return {RetryAction::kGiveUp, {}};
    std::chrono::milliseconds wait = kDefaultRetryAfter;
    if (attempt.retryAfter && *attempt.retryAfter > 0) wait = std::chrono::seconds(*attempt.retryAfter);
    return {RetryAction::kRateLimit, wait};
  }
  const bool serverFailed = !attempt.transportFailed && attempt.errorCode >= 500;
  // Must precede the back-off, or a message that may have arrived would be sent twice.
  if (attempt.transportFailed && attempt.bodySent && !idempotent) return {RetryAction::kUncertain, {}};
  if (!serverFailed && !attempt.transportFailed) return {};
  const std::chrono::milliseconds wait = RetryBackoff(backoffRetries + 1, policy);
  // The coming wait counts too: 25 s gone plus 8 s exceeds 30 s.
  if (elapsed + wait > policy.budget) return {RetryAction::kGiveUp, {}};
  return {RetryAction::kBackoff, wait};
}

bool IsIdempotent(const std::string& method) {
  for (const char* prefix : {"send", "forward", "copy"}) {
    if (method.rfind(prefix, 0) == 0) return false;
  }
  return true;
}

bool IsEntityParseError(const AttemptResult& attempt) {
  return !attempt.ok && attempt.errorCode == 400 &&
         attempt.description.find("can't parse entities") != std::string::npos;
}

}  // namespace tessera
