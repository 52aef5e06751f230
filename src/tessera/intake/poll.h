// Long polling: the poller asks getUpdates for the room the in-flight bound
// leaves, decodes each update on its own, skips poison updates, asks for
// unreadable answers again update by update, and hands every update it takes
// to the one entry of intake. At the stop, a last getUpdates confirms the
// finished updates. It owns its counters and timings.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/api/bot_api.h"
#include "tessera/delivery/sending.h"
#include "tessera/intake/intake.h"
#include "tessera/intake/source.h"
#include "tessera/ops/logger.h"
#include "utils/error.h"

namespace tessera {

// How long getUpdates may be held by the Bot API while no update waits.
inline constexpr int64_t kLongPollSeconds = 30;
// A long poll with no answer this long after its timeout is abandoned.
inline constexpr std::chrono::seconds kPollStallMargin{10};
// Deadline of the getUpdates that confirms the finished updates at the stop,
// and of the same call at a second stop signal.
inline constexpr std::chrono::seconds kConfirmDeadline{3};
inline constexpr std::chrono::seconds kForcedConfirmDeadline{1};

class Poller : public UpdateSource {
 public:
  // stop is the bot's "take nothing new": it aborts a getUpdates in flight.
  // sending makes the start-up's webhook calls.
  Poller(const BotApi& api, const Sending& sending, Intake& intake, Logger& logger, std::stop_token stop);

  // UpdateSource: a webhook left behind would make every getUpdates fail, so
  // start-up deletes it (keeping its pending updates; failures are logged and
  // polling goes on).
  utils::Status Prepare(const std::vector<std::string>& allowedUpdates) override;
  void Run(Intake& intake, std::stop_token stop) override;
  void Close(Intake& intake) override;
  void Abandon(Intake& intake) override;
  std::string LeftOver(const Intake& intake) const override;

  // One step: a getUpdates poll, and the wait the poller keeps before the
  // next one (zero after a success; backoff after failures).
  struct Outcome {
    utils::Status err;
    std::chrono::milliseconds wait{0};
    // The wait ends early when an update finishes after `version` (no room,
    // or only updates already taken came back).
    bool untilFinish = false;
    uint64_t version = 0;
  };
  Outcome PollOnce();
  // The same step, with the updates it took.
  utils::Result<std::vector<SharedUpdate>> Updates();
  // Confirms every finished update with a getUpdates of timeout 0 under the deadline.
  utils::Status ConfirmFinished(std::chrono::milliseconds deadline);
  // The offset of the next getUpdates.
  int64_t Offset() const { return intake_.Tickets().Offset(); }

  // The kinds getUpdates asks for (empty: the Bot API's default). Set before Run.
  void AllowUpdates(std::vector<std::string> types) { allowed_ = std::move(types); }
  // Called after every getUpdates (true on success). Set before Run.
  void SetObserver(std::function<void(bool ok)> f) { observer_ = std::move(f); }
  // Called as each getUpdates is sent (a long poll held by the Bot API is the
  // poller waiting, not failing). Set before Run.
  void SetStartObserver(std::function<void()> f) { startObserver_ = std::move(f); }
  // Called at every turn of the poll loop, also while it waits for room under
  // the in-flight bound or backs off: the loop is alive. Set before Run.
  void SetHeartbeat(std::function<void()> f) { heartbeat_ = std::move(f); }
  // Replaces the wait between polls (tests record it instead of waiting).
  void SetWait(std::function<void(std::chrono::milliseconds)> wait) { wait_ = std::move(wait); }
  // Shorter long polls and stall margin (tests); call before Run.
  void SetTimings(int64_t longPollSeconds, std::chrono::milliseconds stallMargin) {
    longPollSeconds_ = longPollSeconds;
    stallMargin_ = stallMargin;
  }
  // Waits `wait`, or less when stop is requested (the recorded wait of tests when set).
  void Pause(std::chrono::milliseconds wait, std::stop_token stop);

 private:
  struct Poll {
    std::vector<SharedUpdate> taken;
    Outcome outcome;
  };
  Poll PollFor(int64_t timeoutSeconds);
  // One line for an update of the answer that is not handed on, and its id
  // confirmed when it is usable (then the line is written once: the id is
  // known from then on). Without a usable id the update cannot be confirmed;
  // a later update's confirmation drops it, and until then it comes back:
  // its line is repeated only after kRecentRefusals others.
  void Refuse(std::optional<int64_t> id, const std::string& idText, const std::string& what, std::string_view raw);
  // Run's pause after a poll answered with fewer updates than asked for while
  // some are still out: they would come back at once, so it waits (briefly)
  // for them to finish.
  void AwaitInFlight(Intake& intake, std::stop_token stop);
  Outcome Unreadable(const utils::Error& err, const std::string& body, int64_t limit, int64_t offset);
  JsonMap Params(int64_t offset, int64_t limit, int64_t timeoutSeconds) const;

  const BotApi& api_;
  const Sending& sending_;
  Intake& intake_;
  Logger& logger_;
  const std::stop_token stop_;

  std::vector<std::string> allowed_;
  std::function<void(bool ok)> observer_;
  std::function<void()> startObserver_;
  std::function<void()> heartbeat_;
  std::function<void(std::chrono::milliseconds)> wait_;  // empty: wait interruptibly
  int64_t longPollSeconds_ = kLongPollSeconds;
  std::chrono::milliseconds stallMargin_ = kPollStallMargin;

  // The poller's thread only.
  int consecutiveFailures_ = 0;
  int unreadableBodies_ = 0;                            // unreadable getUpdates answers in a row, in batches
  int unreadableSingles_ = 0;                           // the same, asking update by update
  int64_t singlesLeft_ = 0;                             // updates still to ask for one by one
  std::chrono::steady_clock::time_point lastPollAt_{};  // when the last getUpdates was sent
  bool lastShort_ = false;  // the last answered getUpdates held fewer updates than it asked for
  // Set by the first answer since the last failed getUpdates that held fewer
  // updates than asked for: the highest id it held (or below its offset).
  // Such an answer held every update waiting then, so an update with a
  // higher id was made after it, while this poller took the updates: no
  // earlier run can have handled it, and it needs no handled look-up. (A
  // second delivery that still slips through stops at its claim.)
  std::optional<int64_t> newAbove_;
  std::optional<std::chrono::steady_clock::time_point> lastConflictLine_;  // the 409 line
  // Updates without a usable id refused lately, as their lines showed them
  // (at most kRecentRefusals, the oldest dropped first).
  std::deque<std::string> recentRefusals_;
  // The elements of the last answer the client passed over unparsed (index,
  // id; CallOptions::passOver), kept for their room.
  std::vector<std::pair<size_t, int64_t>> passedOver_;

  std::mutex pauseMu_;
  std::condition_variable_any pauseCv_;  // never notified: woken by the stop token
};

// One attempt of a call, given up after `limit` and, when stop is requested,
// at once (pass an empty token for a call no stop may end). options' abort
// and timeout are set here; the rest (rawBody, passOver) go to the call as given.
ApiCall CallWithin(const BotApi& api, const std::string& method, const JsonMap& params, std::chrono::milliseconds limit,
                   std::stop_token stop, CallOptions options = {});

}  // namespace tessera
