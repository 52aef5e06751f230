// Sending: the adaptor around the Bot API (any BotApi) that every outgoing
// call goes through. Replies (sendMessage, sendPhoto) are split when too long,
// paced and retried in the outgoing queue, and sent once more as plain text
// when their Markdown does not parse; other calls are retried on the
// caller's thread. To change pacing or retrying, this folder is the place.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tessera/api/bot_api.h"
#include "tessera/api/json.h"
#include "tessera/api/types.h"
#include "tessera/delivery/caller.h"
#include "tessera/delivery/outbox.h"
#include "tessera/delivery/pacer.h"
#include "tessera/delivery/retry.h"
#include "tessera/ops/logger.h"
#include "utils/error.h"

namespace tessera {

class Sending {
 public:
  Sending(const BotApi& api, PacingLimits limits, RetryPolicy retry, Logger& logger);
  Sending(const Sending&) = delete;
  Sending& operator=(const Sending&) = delete;

  // A call that is no reply, sent again on this thread while the retry policy
  // says so; the wait ends early when *abort becomes true (abort may be null).
  ApiCall Call(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort = nullptr) const;

  // A reply through the outgoing queue, waiting until it is out: the message
  // sent last, or the first failure.
  utils::Result<Message> SendMessage(const SendMessageP& params);
  utils::Result<Message> SendPhoto(const SendPhotoP& params);
  // A reply handed to the outgoing queue; returns at once. It is sent in its
  // chat's turn, and a failure is logged. hold (may be null) keeps the update
  // that made it unfinished until it is out or has waited long enough. A text
  // reply may go out merged with others waiting for the chat; in a group,
  // author is named before it then.
  void QueueMessage(const SendMessageP& params, std::shared_ptr<ReplyHold> hold, const ReplyAuthor& author = {});
  void QueuePhoto(const SendPhotoP& params, std::shared_ptr<ReplyHold> hold, const ReplyAuthor& author = {});

  // A reply of the durable queue (durable_replies.h), stored as storeId (0:
  // not stored), for author; false when the outgoing queue refused it.
  bool QueueReply(const std::string& method, JsonMap params, int64_t storeId, std::shared_ptr<ReplyHold> hold,
                  const ReplyAuthor& author = {});
  // With the durable queue: the end of each stored reply (sent, or refused for
  // good) is reported through settled; a stored reply is not given up while
  // the Bot API cannot be reached for retryBudget; those left at the stop stay
  // stored. Before the first call.
  void KeepStored(std::function<void(int64_t chat, int64_t storeId)> settled, std::chrono::milliseconds retryBudget);
  // With the durable queue: each stored reply is checked just before it goes
  // out (Outbox::SetSendCheck). Before the first call.
  void CheckStored(Outbox::SendCheck check, std::function<void(int64_t chat, int64_t storeId)> fenced) {
    outbox_.SetSendCheck(std::move(check), std::move(fenced));
  }

  ReplyStats Stats() const { return outbox_.Stats(); }
  void RegisterMetrics(MetricsRegistry& registry) const { outbox_.RegisterMetrics(registry); }
  // No reply waiting and none in flight.
  bool Idle() const { return outbox_.Idle(); }
  void WaitIdle() const { outbox_.WaitIdle(); }
  // The orderly stop: waiting replies get at most `limit` to go out; later ones are refused.
  void Drain(std::chrono::milliseconds limit) { outbox_.Drain(limit); }

 private:
  utils::Result<Message> Send(const std::string& method, utils::Result<JsonMap> params);
  void Queue(const std::string& method, utils::Result<JsonMap> params, std::shared_ptr<ReplyHold> hold,
             const ReplyAuthor& author);

  Logger& logger_;
  const RetryPolicy retry_;
  const RetryingCaller caller_;
  Outbox outbox_;
};

}  // namespace tessera
