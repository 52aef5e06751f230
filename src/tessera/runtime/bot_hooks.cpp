// Builder operations beyond the core set: the unknown-command handler and the prefix list.
#include "tessera/runtime/bot_state.h"

namespace tessera {

Bot& Bot::SetUnknownCommandHandler(CommandExecutor handler) {
  state_->unknownCommand = std::move(handler);
  return *this;
}

const std::vector<std::string>& Bot::Prefixes() const { return state_->prefixes; }

}  // namespace tessera
