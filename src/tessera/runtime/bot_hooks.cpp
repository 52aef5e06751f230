// Builder operations beyond the core set: the unknown-command handler, the prefix list and the bot's username.
#include "tessera/runtime/bot_state.h"

namespace tessera {

Bot& Bot::SetUnknownCommandHandler(CommandExecutor handler) {
  state_->unknownCommand = std::move(handler);
  return *this;
}

const std::vector<std::string>& Bot::Prefixes() const { return state_->prefixes; }

const std::string& Bot::Username() const { return state_->username; }

}  // namespace tessera
