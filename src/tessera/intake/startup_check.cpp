// Before polling: getMe, so that a token the Bot API refuses ends the process
// with one clear line instead of a poller failing forever.
#include <string>

#include "tessera/runtime/bot_state.h"
#include "tessera/send/backoff.h"

namespace tessera::detail {

bool CheckToken(Bot::State& s) {
  const std::stop_token stop = s.pollerStop.get_token();
  int failures = 0;
  while (!stop.stop_requested()) {
    ApiCall call = s.client->Call("getMe", NO_PARAMS, &s.abortPoll);
    if (!call.err) {
      User me;
      if (!MapToStruct(call.result, me)) {
        s.logger->Info("Bot API: signed in as @" + me.Username + " (id " + std::to_string(me.ID) + ")");
      }
      return true;
    }
    if (stop.stop_requested()) break;
    if (call.api && (call.api->code == 401 || call.api->code == 404)) {
      // The message holds the Bot API's answer only, never the token.
      s.logger->Fatal("the Bot API refused the token (" + call.err->Message() + "): check TG_TOKEN");
    }
    ++failures;
    const std::chrono::milliseconds wait = PollBackoff(failures, call.RetryAfter());
    s.logger->Error("Bot API not reachable at start-up (" + call.err->Message() + "); trying getMe again in " +
                    std::to_string(wait.count()) + " ms");
    if (s.pollWait) {
      s.pollWait(wait);
      continue;
    }
    std::unique_lock lock(s.pollWaitMu);
    s.pollWaitCv.wait_for(lock, stop, wait, [] { return false; });
  }
  return false;
}

}  // namespace tessera::detail
