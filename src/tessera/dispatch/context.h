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

// What the operations of a context need of the bot: its replies, its
// executor pool, its error template and prefixes. Bot is the one implementation;
// a context depends on nothing more of it.
class BotHandle {
 public:
  // Hand a reply to the outgoing queue and return at once.
  virtual void QueueMessage(const SendMessageP& params) = 0;
  virtual void QueuePhoto(const SendPhotoP& params) = 0;
  // Runs task on the executor pool; spawned from a task of an update, it counts for that update's finish.
  virtual void Spawn(std::function<void()> task) = 0;
  // The error template that Error fills.
  virtual const std::string& ErrorTemplateText() const = 0;
  // The command prefixes, in the order they are tried.
  virtual const std::vector<std::string>& Prefixes() const = 0;

 protected:
  ~BotHandle() = default;
};

struct MsgContext {
  BotHandle* Bot = nullptr;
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
