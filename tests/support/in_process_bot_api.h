// A Bot API in the test's own process, put at the BotApi seam (no sockets,
// no HTTP): getUpdates serves the updates a test pushes (a long poll waits
// for them), every call is recorded, sendMessage and sendPhoto answer with
// the message they made, or refuse Markdown left open as the Bot API does
// ("can't parse entities"). It is strict: a method it does not know fails the
// test and is refused as the Bot API refuses one (404).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessera/api/bot_api.h"
#include "tessera/api/json.h"

namespace testsupport {

class InProcessBotApi : public tessera::BotApi {
 public:
  struct Recorded {
    std::string method;
    tessera::JsonMap params;
  };

  // The bot's own user, as getMe answers it.
  static constexpr int64_t kBotId = 777;
  static constexpr const char* kBotUsername = "seam_bot";

  // An update with a text message from `from` in the private chat of the same
  // id, given the next update_id; returns it.
  int64_t PushText(const std::string& text, int64_t from = 1001);

  // Every call so far, in the order they came; only those of method.
  std::vector<Recorded> Calls() const;
  std::vector<Recorded> CallsOf(const std::string& method) const;
  // Waits at most `limit` until `count` calls of method have come; false if they did not.
  bool WaitForCalls(const std::string& method, size_t count, std::chrono::milliseconds limit) const;
  // The highest offset a getUpdates has asked for (0: none asked).
  int64_t ConfirmedOffset() const;

  tessera::ApiCall Call(const std::string& method, const tessera::JsonMap& params,
                        const tessera::CallOptions& options = {}) const override;
  std::unique_ptr<tessera::ApiLoop> NewLoop() const override;

 private:
  // Records the call and makes its answer; getUpdates waits (within options) for updates.
  tessera::ApiCall Answer(const std::string& method, const tessera::JsonMap& params,
                          const tessera::CallOptions& options) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a call was recorded or an update pushed
  mutable std::vector<Recorded> calls_;      // guarded by mu_
  std::vector<tessera::JsonMap> updates_;    // guarded by mu_
  int64_t nextUpdateId_ = 1;                 // guarded by mu_
  mutable int64_t nextMessageId_ = 1;        // guarded by mu_
  mutable int64_t confirmedOffset_ = 0;      // guarded by mu_
};

}  // namespace testsupport
