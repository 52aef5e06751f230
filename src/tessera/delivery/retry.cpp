// The retry decision and the count of one call's retries.
#include "tessera/delivery/retry.h"

#include "tessera/delivery/backoff.h"

namespace tessera {

std::chrono::milliseconds RetryBackoff(int retry, const RetryPolicy& policy) {
  // A count below 1 is treated as the first retry.
  return DoublingBackoff(std::max(retry, 1), policy.initial, policy.max);
}

RetryDecision DecideRetry(const ApiCall& attempt, bool idempotent, int backoffRetries, int rateLimitRetries,
                          std::chrono::milliseconds elapsed, const RetryPolicy& policy) {
  if (!attempt.err) return {};
  // Checked before the time budget, so a rate-limited call is bounded only by its retry count,
  // however long it has waited.
  if (attempt.api && attempt.api->code == 429) {
    if (rateLimitRetries >= kMaxRateLimitRetries) return {RetryAction::kGiveUp, {}};
    std::chrono::milliseconds wait = kDefaultRetryAfter;
    // A retry_after of zero or less keeps the default wait, so the call is not repeated at once.
    if (attempt.api->retryAfter && *attempt.api->retryAfter > 0) wait = std::chrono::seconds(*attempt.api->retryAfter);
    return {RetryAction::kRateLimit, wait};
  }
  const bool noAnswer = attempt.NoAnswer();
  const bool serverFailed = !noAnswer && attempt.Code() >= 500;
  if (noAnswer && attempt.http->bodySent && !idempotent) return {RetryAction::kUncertain, {}};
  // Other refusals, such as a 400, return kDone just as success does; attempt.err tells them
  // apart.
  if (!serverFailed && !noAnswer) return {};
  const std::chrono::milliseconds wait = RetryBackoff(backoffRetries + 1, policy);
  // The coming wait counts too: with the default 30 s budget, 23 s elapsed plus 8 s gives up now,
  // while exactly 30 s still retries.
  if (elapsed + wait > policy.budget) return {RetryAction::kGiveUp, {}};
  return {RetryAction::kBackoff, wait};
}

RetryDecision Attempts::After(const ApiCall& attempt, bool idempotent, std::chrono::steady_clock::time_point now,
                              const RetryPolicy& policy) {
  // Decided on the counts before this retry is added, so the first back-off is number 1.
  const RetryDecision d = DecideRetry(attempt, idempotent, backoffRetries, rateLimitRetries, Elapsed(now), policy);
  if (d.action == RetryAction::kRateLimit) ++rateLimitRetries;
  if (d.action == RetryAction::kBackoff) ++backoffRetries;
  return d;
}

bool IsEntityParseError(const ApiCall& attempt) {
  return attempt.err && attempt.api && attempt.api->code == 400 &&
         attempt.api->description.find("can't parse entities") != std::string::npos;
}

}  // namespace tessera
