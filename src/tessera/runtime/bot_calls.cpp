// The Bot API calls of Bot: each goes through sending (replies through the
// outgoing queue, the rest through the retrying caller).
#include <string>

#include "tessera/intake/inflight.h"
#include "tessera/runtime/bot_state.h"

namespace tessera {
namespace {

// A method that answers a bare true: anything else is a failure.
utils::Status ExpectTrue(Bot::State& s, const std::string& method, const JsonMap& params) {
  ApiCall call = s.sending->Call(method, params);
  if (call.err) return utils::Error(method + ": " + call.err->Message());
  if (!call.result.is_boolean() || !call.result.get<bool>()) {
    return utils::Error(method + ": the Bot API did not answer true");
  }
  return utils::Ok();
}

}  // namespace

utils::Result<nlohmann::json> Bot::request(const std::string& methodName, const nlohmann::json& params) {
  ApiCall call = state_->sending->Call(methodName, params);
  return {std::move(call.result), call.err};
}

utils::Result<User> Bot::GetMe() {
  auto [result, err] = request("getMe", NO_PARAMS);
  if (err) return {{}, err};
  User me;
  if (auto decodeErr = MapToStruct(result, me)) return {{}, decodeErr};
  return {std::move(me), utils::Ok()};
}

utils::Result<Message> Bot::SendMessage(const SendMessageP& params) { return state_->sending->SendMessage(params); }

utils::Result<Message> Bot::SendPhoto(const SendPhotoP& params) { return state_->sending->SendPhoto(params); }

// The update stays unconfirmed until its reply is out (or held long enough).
void Bot::QueueMessage(const SendMessageP& params) { state_->sending->QueueMessage(params, HoldForReply()); }

void Bot::QueuePhoto(const SendPhotoP& params) { state_->sending->QueuePhoto(params, HoldForReply()); }

tessera::ReplyStats Bot::ReplyStats() const { return state_->sending->Stats(); }

utils::Status Bot::SetMyCommands(const std::vector<std::pair<std::string, std::string>>& commandsAndDescriptions) {
  JsonMap commands = JsonMap::array();
  for (const auto& [word, description] : commandsAndDescriptions) {
    commands.push_back({{"command", word}, {"description", description}});
  }
  JsonMap params = JsonMap::object();
  params["commands"] = std::move(commands);
  ApiCall call = state_->sending->Call("setMyCommands", params);
  if (call.err) return utils::Error("setMyCommands: " + call.err->Message());
  if (call.result.is_boolean() && call.result.get<bool>()) return utils::Ok();
  return utils::Error("setMyCommands: the result is not true");
}

utils::Status Bot::SetWebhook(const SetWebhookP& params) {
  JsonMap p = JsonMap::object();
  p["url"] = params.URL;
  if (!params.SecretToken.empty()) p["secret_token"] = params.SecretToken;
  p["allowed_updates"] = params.AllowedUpdates;
  if (params.MaxConnections > 0) p["max_connections"] = params.MaxConnections;
  p["drop_pending_updates"] = params.DropPendingUpdates;
  return ExpectTrue(*state_, "setWebhook", p);
}

utils::Status Bot::DeleteWebhook(bool dropPendingUpdates) {
  JsonMap p = JsonMap::object();
  p["drop_pending_updates"] = dropPendingUpdates;
  return ExpectTrue(*state_, "deleteWebhook", p);
}

utils::Result<WebhookInfo> Bot::GetWebhookInfo() {
  ApiCall call = state_->sending->Call("getWebhookInfo", NO_PARAMS);
  if (call.err) return {{}, utils::Error("getWebhookInfo: " + call.err->Message())};
  WebhookInfo info;
  if (!call.result.is_object()) return {std::move(info), utils::Ok()};
  try {
    if (auto it = call.result.find("url"); it != call.result.end() && it->is_string())
      info.URL = it->get<std::string>();
    if (auto it = call.result.find("pending_update_count"); it != call.result.end() && it->is_number_integer()) {
      info.PendingUpdateCount = it->get<int64_t>();
    }
    if (auto it = call.result.find("last_error_message"); it != call.result.end() && it->is_string()) {
      info.LastErrorMessage = it->get<std::string>();
    }
  } catch (const std::exception& e) {
    return {{}, utils::Error(std::string("getWebhookInfo: decoding response: ") + e.what())};
  }
  return {std::move(info), utils::Ok()};
}

}  // namespace tessera
