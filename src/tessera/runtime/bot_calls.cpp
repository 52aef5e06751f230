// The Bot API calls of Bot: each goes through sending (replies through the
// outgoing queue, the rest through the retrying caller).
#include <string>

#include "tessera/api/calls.h"
#include "tessera/delivery/replies.h"
#include "tessera/durability/reply_capture.h"
#include "tessera/intake/inflight.h"
#include "tessera/runtime/parts.h"

namespace tessera {
namespace {

// The ticket a reply made in scope holds; null outside any update.
std::shared_ptr<UpdateTicket> TicketOf(const send::UpdateScope* scope) { return scope ? scope->Ticket() : nullptr; }

}  // namespace

utils::Result<nlohmann::json> BotParts::request(const std::string& methodName, const nlohmann::json& params) {
  ApiCall call = sending_->Call(methodName, params);
  if (call.err) return {JsonMap::object(), call.err};
  // The request operation's own contract: a result that is no object comes back under "data".
  if (!call.result.is_object()) return {JsonMap{{"data", std::move(call.result)}}, utils::Ok()};
  return {std::move(call.result), utils::Ok()};
}

utils::Result<User> BotParts::GetMe() {
  auto [result, err] = request("getMe", NO_PARAMS);
  if (err) return {{}, err};
  User me;
  if (auto decodeErr = MapToStruct(result, me)) return {{}, decodeErr};
  return {std::move(me), utils::Ok()};
}

utils::Result<Message> BotParts::SendMessage(const SendMessageP& params) { return sending_->SendMessage(params); }

utils::Result<Message> BotParts::SendPhoto(const SendPhotoP& params) { return sending_->SendPhoto(params); }

bool BotParts::Journaled(const std::string& method, utils::Result<JsonMap> params, const ReplyAuthor& author,
                         send::UpdateScope* scope) {
  send::ReplyCapture* capture = scope ? scope->Capture() : nullptr;
  if (!capture && !durable_->Durable()) return false;
  auto& [map, encodeErr] = params;
  if (encodeErr) {
    logger_->Error(*encodeErr);
    return true;
  }
  const int64_t chat = ChatOf(map);
  const int64_t updateId = scope ? scope->UpdateId() : 0;
  const bool claimed = scope && scope->Claimed();
  send::Reply reply{chat, method, std::move(map), updateId, author, claimed};
  if (capture) {
    capture->Add(std::move(reply));
  } else {
    durable_->Queue(std::move(reply), HoldForReply(TicketOf(scope)), scope);
  }
  return true;
}

bool BotParts::DeliverReply(const send::Reply& reply, int64_t storeId, const send::UpdateScope* from) {
  // Stored replies do not hold their update: it finished once they were
  // stored. Otherwise the update stays unconfirmed until its reply is out (or
  // held long enough).
  const std::shared_ptr<ReplyHold> hold = storeId != 0 ? nullptr : HoldForReply(TicketOf(from));
  // Refused here (its chat's queue full, or the stop), a stored reply stays
  // stored and comes again.
  return sending_->QueueReply(reply.method, reply.params, storeId, hold, reply.author);
}

// With the durable queue the update stays unfinished until its reply is
// stored; without it, until the reply is out (or held long enough).
void BotParts::QueueMessage(const SendMessageP& params, const ReplyAuthor& author, send::UpdateScope* scope) {
  if (!Journaled("sendMessage", StructToMap(params), author, scope))
    sending_->QueueMessage(params, HoldForReply(TicketOf(scope)), author);
}

void BotParts::QueuePhoto(const SendPhotoP& params, const ReplyAuthor& author, send::UpdateScope* scope) {
  if (!Journaled("sendPhoto", StructToMap(params), author, scope))
    sending_->QueuePhoto(params, HoldForReply(TicketOf(scope)), author);
}

tessera::ReplyStats BotParts::ReplyStats() const { return sending_->Stats(); }

utils::Status BotParts::SetMyCommands(const std::vector<std::pair<std::string, std::string>>& commandsAndDescriptions) {
  return tessera::SetMyCommands(*sending_, commandsAndDescriptions);
}

utils::Status BotParts::SetWebhook(const SetWebhookP& params) { return tessera::SetWebhook(*sending_, params); }

utils::Status BotParts::DeleteWebhook(bool dropPendingUpdates) {
  return tessera::DeleteWebhook(*sending_, dropPendingUpdates);
}

utils::Result<WebhookInfo> BotParts::GetWebhookInfo() { return tessera::GetWebhookInfo(*sending_); }

}  // namespace tessera
