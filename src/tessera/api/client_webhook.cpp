// The Bot API's webhook methods, through the one request path of the client.
#include <string>

#include "tessera/runtime/bot_state.h"

namespace tessera {
namespace {

// A method that answers a bare true: anything else is a failure.
utils::Status ExpectTrue(Bot::State& s, const std::string& method, const JsonMap& params) {
  detail::ApiCall call = detail::CallApi(s, method, params, nullptr);
  // The method name is put in front so that the caller's log tells which webhook call failed.
  if (call.err) return utils::Error(method + ": " + call.err->Message());
  auto data = call.result.find("data");
  if (data == call.result.end() || !data->is_boolean() || !data->get<bool>()) {
    return utils::Error(method + ": the Bot API did not answer true");
  }
  return utils::Ok();
}

}  // namespace

utils::Status Bot::SetWebhook(const SetWebhookP& params) {
  JsonMap p = JsonMap::object();
  p["url"] = params.URL;
  // The client's request log hides the value under exactly this key; under another name the token
  // would be logged in full.
  if (!params.SecretToken.empty()) p["secret_token"] = params.SecretToken;
  // Sent even when empty, because Telegram keeps the previous setting when the field is left out.
  p["allowed_updates"] = params.AllowedUpdates;
  // Zero or less means unset and leaves the limit to the Bot API's default.
  if (params.MaxConnections > 0) p["max_connections"] = params.MaxConnections;
  p["drop_pending_updates"] = params.DropPendingUpdates;
  return ExpectTrue(*state_, "setWebhook", p);
}

utils::Status Bot::DeleteWebhook(bool dropPendingUpdates) {
  JsonMap p = JsonMap::object();
  // Written for false as well, so the request states the choice explicitly.
  p["drop_pending_updates"] = dropPendingUpdates;
  return ExpectTrue(*state_, "deleteWebhook", p);
}

utils::Result<WebhookInfo> Bot::GetWebhookInfo() {
  detail::ApiCall call = detail::CallApi(*state_, "getWebhookInfo", NO_PARAMS, nullptr);
  if (call.err) return {{}, utils::Error("getWebhookInfo: " + call.err->Message())};
  WebhookInfo info;
  try {
    // Each field is read only if it has the expected type; otherwise it keeps its initial value
    // and the call still succeeds.
    if (auto it = call.result.find("url"); it != call.result.end() && it->is_string())
      info.URL = it->get<std::string>();
    // The count must be an integer in the JSON: 3 is taken, 3.0 is passed over.
    if (auto it = call.result.find("pending_update_count"); it != call.result.end() && it->is_number_integer()) {
      info.PendingUpdateCount = it->get<int64_t>();
    }
    // Telegram sends this key only after a failed delivery, so its absence is the normal case.
    if (auto it = call.result.find("last_error_message"); it != call.result.end() && it->is_string()) {
      info.LastErrorMessage = it->get<std::string>();
    }
  } catch (const std::exception& e) {
    return {{}, utils::Error(std::string("getWebhookInfo: decoding response: ") + e.what())};
  }
  return {std::move(info), utils::Ok()};
}

}  // namespace tessera
