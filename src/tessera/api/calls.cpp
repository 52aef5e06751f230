// The command menu and the webhook methods through the retrying caller.
#include "tessera/api/calls.h"

namespace tessera {
namespace {

// A method that answers a bare true: anything else is a failure.
utils::Status ExpectTrue(const Sending& sending, const std::string& method, const JsonMap& params) {
  ApiCall call = sending.Call(method, params);
  if (call.err) return call.err->Within(method + ": ");
  if (!call.result.is_boolean() || !call.result.get<bool>()) {
    return utils::Error(method + ": the Bot API did not answer true");
  }
  return utils::Ok();
}

}  // namespace

utils::Status SetMyCommands(const Sending& sending,
                            const std::vector<std::pair<std::string, std::string>>& commandsAndDescriptions) {
  JsonMap commands = JsonMap::array();
  for (const auto& [word, description] : commandsAndDescriptions) {
    commands.push_back({{"command", word}, {"description", description}});
  }
  JsonMap params = JsonMap::object();
  params["commands"] = std::move(commands);
  ApiCall call = sending.Call("setMyCommands", params);
  if (call.err) return call.err->Within("setMyCommands: ");
  if (call.result.is_boolean() && call.result.get<bool>()) return utils::Ok();
  return utils::Error("setMyCommands: the result is not true");
}

utils::Status SetWebhook(const Sending& sending, const SetWebhookP& params) {
  JsonMap p = JsonMap::object();
  p["url"] = params.URL;
  if (!params.SecretToken.empty()) p["secret_token"] = params.SecretToken;
  p["allowed_updates"] = params.AllowedUpdates;
  if (params.MaxConnections > 0) p["max_connections"] = params.MaxConnections;
  p["drop_pending_updates"] = params.DropPendingUpdates;
  return ExpectTrue(sending, "setWebhook", p);
}

utils::Status DeleteWebhook(const Sending& sending, bool dropPendingUpdates) {
  JsonMap p = JsonMap::object();
  p["drop_pending_updates"] = dropPendingUpdates;
  return ExpectTrue(sending, "deleteWebhook", p);
}

utils::Result<WebhookInfo> GetWebhookInfo(const Sending& sending) {
  ApiCall call = sending.Call("getWebhookInfo", NO_PARAMS);
  if (call.err) return {{}, call.err->Within("getWebhookInfo: ")};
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
