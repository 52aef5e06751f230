// Builder operations beyond the core set: the unknown-command handler, the prefix list, the bot's username and the error-reply log.
#include "tessera/runtime/bot_state.h"

namespace tessera {

Bot& Bot::SetUnknownCommandHandler(CommandExecutor handler) {
  state_->unknownCommand = std::move(handler);
  return *this;
}

const std::vector<std::string>& Bot::Prefixes() const { return state_->prefixes; }

const std::string& Bot::Username() const { return state_->username; }

void Bot::LogErrorReply(const std::string& word, const utils::Error& err) {
  if (auto line = state_->errorReplies.Note(word, err, ErrorReplyLog::Clock::now())) state_->logger->Error(*line);
}

}  // namespace tessera
