// Before taking updates: getMe until the Bot API answers.
#include "tessera/intake/startup_check.h"

#include <atomic>
#include <string>

#include "tessera/delivery/backoff.h"

namespace tessera {

bool CheckToken(const BotApi& api, Logger& logger, std::stop_token stop,
                const std::function<void(std::chrono::milliseconds, std::stop_token)>& pause, std::string* username) {
  std::atomic<bool> abort{false};
  // Stop may be requested while getMe is in flight, so the callback sets the flag the call was
  // given; it runs at once if stop came earlier. Declared after abort, it is unregistered before
  // the flag goes away.
  std::stop_callback aborts(stop, [&abort] { abort.store(true); });
  int failures = 0;
  while (!stop.stop_requested()) {
    ApiCall call = api.Call("getMe", NO_PARAMS, CallOptions{.abort = &abort});
    if (!call.err) {
      User me;
      // An answer that does not decode still ends the wait with true, but then *username keeps the
      // value the caller gave it.
      if (!MapToStruct(call.result, me)) {
        *username = me.Username;
        logger.Info("Bot API: signed in as @" + me.Username + " (id " + std::to_string(me.ID) + ")");
      }
      return true;
    }
    // A call that failed because of the stop is not logged or counted as a failure.
    if (stop.stop_requested()) break;
    if (call.api && (call.api->code == 401 || call.api->code == 404)) {
      // The message holds the Bot API's answer only, never the token.
      logger.Fatal("the Bot API refused the token (" + call.err->Message() + "): check TG_TOKEN");
    }
    // Counted before the back-off is asked for, so the first failure passes 1.
    ++failures;
    const std::chrono::milliseconds wait = PollBackoff(failures, call.RetryAfter());
    logger.Error("Bot API not reachable at start-up (" + call.err->Message() + "); trying getMe again in " +
                 std::to_string(wait.count()) + " ms");
    pause(wait, stop);
  }
  return false;
}

}  // namespace tessera
