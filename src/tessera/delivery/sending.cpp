// Replies and direct calls through the outgoing queue and the retrying caller.
#include "tessera/delivery/sending.h"

#include "tessera/delivery/replies.h"

namespace tessera {

Sending::Sending(const BotApi& api, PacingLimits limits, RetryPolicy retry, Logger& logger)
    : logger_(logger),
      retry_(retry),
      caller_(api, logger, retry),
      outbox_(
          api, limits, retry,
          [&logger](int64_t chat, OutgoingCall& call, const ApiCall& result) {
            return ResendAsPlainText(chat, call, result, logger);
          },
          logger) {}

ApiCall Sending::Call(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort) const {
  return caller_.Call(method, params, abort);
}

utils::Result<Message> Sending::SendMessage(const SendMessageP& params) {
  return Send("sendMessage", StructToMap(params));
}

utils::Result<Message> Sending::SendPhoto(const SendPhotoP& params) { return Send("sendPhoto", StructToMap(params)); }

void Sending::QueueMessage(const SendMessageP& params, std::shared_ptr<ReplyHold> hold, const ReplyAuthor& author) {
  Queue("sendMessage", StructToMap(params), std::move(hold), author);
}

void Sending::QueuePhoto(const SendPhotoP& params, std::shared_ptr<ReplyHold> hold, const ReplyAuthor& author) {
  Queue("sendPhoto", StructToMap(params), std::move(hold), author);
}

utils::Result<Message> Sending::Send(const std::string& method, utils::Result<JsonMap> params) {
  auto& [map, encodeErr] = params;
  if (encodeErr) return {{}, encodeErr};
  const int64_t chat = ChatOf(map);
  auto [result, err] = outbox_.EnqueueAndWait(chat, ReplyCalls(method, std::move(map)));
  if (err) return {{}, err};
  // A list or a bare boolean where a message belongs is no message.
  if (!result.is_object()) return {{}, utils::Error("decoding response: the result is not a message")};
  Message sent;
  if (auto decodeErr = MapToStruct(result, sent)) return {{}, decodeErr};
  return {std::move(sent), utils::Ok()};
}

void Sending::Queue(const std::string& method, utils::Result<JsonMap> params, std::shared_ptr<ReplyHold> hold,
                    const ReplyAuthor& author) {
  auto& [map, encodeErr] = params;
  if (encodeErr) {
    logger_.Error(*encodeErr);
    return;
  }
  const int64_t chat = ChatOf(map);
  std::vector<OutgoingCall> calls = ReplyCalls(method, std::move(map));
  for (auto& c : calls) {
    c.hold = hold;
    c.author = author;
  }
  // A full chat queue logs its own line.
  (void)outbox_.Enqueue(chat, std::move(calls));
}

bool Sending::QueueReply(const std::string& method, JsonMap params, int64_t storeId, std::shared_ptr<ReplyHold> hold,
                         const ReplyAuthor& author) {
  const int64_t chat = ChatOf(params);
  std::vector<OutgoingCall> calls = ReplyCalls(method, std::move(params));
  for (auto& c : calls) {
    c.hold = hold;
    c.author = author;
  }
  // Every piece carries the store id (checked before it goes out, kept in
  // its chat's order); the last one reports the reply's end.
  for (auto& c : calls) c.storeId = storeId;
  calls.back().settles = true;
  // A stored reply that finds its chat's queue full waits in the store, so it
  // is neither dropped nor logged; another one logs the queue's own line.
  if (storeId != 0) return outbox_.TryEnqueue(chat, std::move(calls));
  return !outbox_.Enqueue(chat, std::move(calls));
}

void Sending::KeepStored(std::function<void(int64_t chat, int64_t storeId)> settled,
                         std::chrono::milliseconds retryBudget) {
  outbox_.SetSettledHook(std::move(settled));
  outbox_.SetLeftCallsStored(true);
  RetryPolicy retry = retry_;
  retry.budget = retryBudget;
  outbox_.SetRetryPolicy(retry);
}

}  // namespace tessera
