// The Bot API calls of Bot: each goes through sending (replies through the
// outgoing queue, the rest through the retrying caller).
#include <string>

#include "tessera/intake/inflight.h"
#include "tessera/runtime/bot.h"
#include "tessera/send/calls.h"

namespace tessera {

utils::Result<nlohmann::json> Bot::request(const std::string& methodName, const nlohmann::json& params) {
  ApiCall call = sending_->Call(methodName, params);
  if (call.err) return {JsonMap::object(), call.err};
  // The request operation's own contract: a result that is no object comes back under "data".
  if (!call.result.is_object()) return {JsonMap{{"data", std::move(call.result)}}, utils::Ok()};
  return {std::move(call.result), utils::Ok()};
}

utils::Result<User> Bot::GetMe() {
  auto [result, err] = request("getMe", NO_PARAMS);
  if (err) return {{}, err};
  User me;
  if (auto decodeErr = MapToStruct(result, me)) return {{}, decodeErr};
  return {std::move(me), utils::Ok()};
}

utils::Result<Message> Bot::SendMessage(const SendMessageP& params) { return sending_->SendMessage(params); }

utils::Result<Message> Bot::SendPhoto(const SendPhotoP& params) { return sending_->SendPhoto(params); }

// The update stays unconfirmed until its reply is out (or held long enough).
void Bot::QueueMessage(const SendMessageP& params, const ReplyAuthor& author) {
  sending_->QueueMessage(params, HoldForReply(), author);
}

void Bot::QueuePhoto(const SendPhotoP& params, const ReplyAuthor& author) {
  sending_->QueuePhoto(params, HoldForReply(), author);
}

tessera::ReplyStats Bot::ReplyStats() const { return sending_->Stats(); }

utils::Status Bot::SetMyCommands(const std::vector<std::pair<std::string, std::string>>& commandsAndDescriptions) {
  return tessera::SetMyCommands(*sending_, commandsAndDescriptions);
}

utils::Status Bot::SetWebhook(const SetWebhookP& params) { return tessera::SetWebhook(*sending_, params); }

utils::Status Bot::DeleteWebhook(bool dropPendingUpdates) {
  return tessera::DeleteWebhook(*sending_, dropPendingUpdates);
}

utils::Result<WebhookInfo> Bot::GetWebhookInfo() { return tessera::GetWebhookInfo(*sending_); }

}  // namespace tessera
