// setMyCommands: the command menu that Telegram's clients show beside the input field.
#include <string_view>

#include "tessera/runtime/bot_state.h"

namespace tessera {
namespace {

// The envelope decoder takes only object and array results; setMyCommands
// answers ok with the result true, which it reports as this decoding error.
// Once the decoder keeps a boolean result under "data", the check below reads it.
constexpr std::string_view kBooleanResultError = "decoding response: result is boolean";

}  // namespace

utils::Status Bot::SetMyCommands(const std::vector<std::pair<std::string, std::string>>& commandsAndDescriptions) {
  JsonMap commands = JsonMap::array();
  for (const auto& [word, description] : commandsAndDescriptions) {
    commands.push_back({{"command", word}, {"description", description}});
  }
  JsonMap params = JsonMap::object();
  params["commands"] = std::move(commands);
  detail::ApiCall call = detail::CallApi(*state_, "setMyCommands", params, nullptr);
  if (call.err) {
    if (call.err->Message().rfind(kBooleanResultError, 0) == 0) return utils::Ok();
    return utils::Error("setMyCommands: " + call.err->Message());
  }
  auto data = call.result.find("data");
  if (data != call.result.end() && data->is_boolean() && data->get<bool>()) return utils::Ok();
  return utils::Error("setMyCommands: the result is not true");
}

}  // namespace tessera
