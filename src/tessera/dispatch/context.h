// The per-update context handed to middlewares and executors, with its replies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessera/api/types.h"
#include "tessera/dispatch/database_context.h"
#include "utils/error.h"

namespace tessera {

class Bot;

struct MsgContext {
  tessera::Bot* Bot = nullptr;
  std::optional<tessera::Message> Msg;
  tessera::Update Update;
  int64_t FromID = 0;
  std::string Prefix;
  std::string Text;
  std::vector<std::string> Args;

  // Markdown text message to the chat of Msg. Returns once the reply is queued;
  // a failure is logged, not returned.
  void Answer(const std::string& text) const;
  // The photo photoId (a Bot API file id) with a Markdown caption.
  void AnswerPhoto(const std::string& photoId, const std::string& text) const;
  // The bot's error template filled with the error's message, no parse mode.
  void Error(const utils::Error& err) const;
};

using CommandExecutor = std::function<void(const MsgContext& ctx, const DatabaseContext& db)>;

}  // namespace tessera
