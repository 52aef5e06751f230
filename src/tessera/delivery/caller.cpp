// The retrying caller's loop: attempt, decide, wait in slices.
#include "tessera/delivery/caller.h"

#include <thread>

namespace tessera {

ApiCall RetryingCaller::Call(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort) const {
  Attempts attempts;
  attempts.Begin(std::chrono::steady_clock::now());
  const bool idempotent = IsIdempotent(method);
  for (;;) {
    ApiCall call = api_.Call(method, params, CallOptions{.abort = abort});
    const RetryDecision d = attempts.After(call, idempotent, std::chrono::steady_clock::now(), policy_);
    if (!d.Again()) return call;
    logger_.Debug(method + ": " + call.err->Message() + "; calling again in " + std::to_string(d.wait.count()) + " ms");
    // Slices, so that an abort ends the wait soon.
    const auto until = std::chrono::steady_clock::now() + d.wait;
    while (std::chrono::steady_clock::now() < until) {
      if (abort != nullptr && abort->load()) return call;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(kRetryWaitSlice, until - std::chrono::steady_clock::now()));
    }
  }
}

}  // namespace tessera
