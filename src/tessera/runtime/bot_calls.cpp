// The Bot API calls of Bot: each goes through sending (replies through the
// outgoing queue, the rest through the retrying caller).
#include <string>

#include "tessera/intake/inflight.h"
#include "tessera/runtime/bot_state.h"
#include "tessera/send/replies.h"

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

namespace {

// Inside a store change the reply waits for its commit; with the durable
// queue any other reply is stored before its update may finish. Neither:
// true, and the caller queues it as it is.
template <class P>
bool Journaled(Bot::State& s, const std::string& method, const P& params) {
  send::ReplyCapture* capture = send::ReplyCapture::Current();
  if (!capture && !s.durable->Durable()) return false;
  auto [map, encodeErr] = StructToMap(params);
  if (encodeErr) {
    s.logger->Error(*encodeErr);
    return true;
  }
  send::Reply reply{ChatOf(map), method, std::move(map), send::UpdateScope::CurrentUpdate()};
  if (capture) {
    capture->Add(std::move(reply));
  } else {
    s.durable->Queue(std::move(reply), HoldForReply());
  }
  return true;
}

}  // namespace

namespace detail {

void DeliverReply(Bot::State& s, const send::Reply& reply, int64_t storeId) {
  // Stored replies do not hold their update: it finished once they were
  // stored. Otherwise the update stays unconfirmed until its reply is out (or
  // held long enough).
  const std::shared_ptr<ReplyHold> hold = storeId != 0 ? nullptr : HoldForReply();
  // Refused here (at the stop), a stored reply stays stored for the next start.
  if (!s.sending->QueueReply(reply.method, reply.params, storeId, hold) && storeId == 0) {
    s.durable->Settled(reply.chat, 0);
  }
}

}  // namespace detail

// The update stays unconfirmed until its reply is out (or held long enough).
void Bot::QueueMessage(const SendMessageP& params) {
  if (!Journaled(*state_, "sendMessage", params)) state_->sending->QueueMessage(params, HoldForReply());
}

void Bot::QueuePhoto(const SendPhotoP& params) {
  if (!Journaled(*state_, "sendPhoto", params)) state_->sending->QueuePhoto(params, HoldForReply());
}

tessera::ReplyStats Bot::ReplyStats() const {
  const OutboxStats o = state_->sending->Stats();
  return tessera::ReplyStats{o.sent, o.failed, o.retried, o.dropped, o.waiting};
}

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
