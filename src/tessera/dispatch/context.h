// The per-update context handed to middlewares and executors, with its replies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tessera/api/types.h"
#include "tessera/dispatch/database_context.h"
#include "tessera/dispatch/executor.h"
#include "tessera/shaping/merge.h"
#include "utils/error.h"

namespace tessera {
namespace send {
class UpdateScope;  // durability/reply_capture.h
}  // namespace send

// A task of an update: it runs with the scope its spawn made for it, and
// points its context (and its DatabaseContext) to that scope.
using UpdateTask = BasicTask<send::UpdateScope&>;

// What the operations of a context need of the bot: its replies, its
// executor pool, its error template and prefixes. Bot is the one implementation;
// a context depends on nothing more of it.
class BotHandle {
 public:
  // Hand a reply to the outgoing queue and return at once; author is the
  // player it answers, named when it goes out merged with others in a group.
  // scope is the task's that makes it (null outside any update): inside one
  // of its store changes the reply waits in the change's capture.
  virtual void QueueMessage(const SendMessageP& params, const ReplyAuthor& author, send::UpdateScope* scope) = 0;
  virtual void QueuePhoto(const SendPhotoP& params, const ReplyAuthor& author, send::UpdateScope* scope) = 0;
  // Runs task on the executor pool with a scope of its own. Spawned from a
  // scope of a taken update (from, the spawner's), it holds that update and
  // counts for its finish; with a null from, or one of no update, it runs
  // outside any update.
  virtual void Spawn(const send::UpdateScope* from, UpdateTask task) = 0;
  // The error template that Error fills.
  virtual const std::string& ErrorTemplateText() const = 0;
  // The command prefixes, in the order they are tried.
  virtual const std::vector<std::string>& Prefixes() const = 0;
  // The bot's username, as getMe gave it at start-up; empty before.
  virtual const std::string& Username() const = 0;
  // Logs an error reply to a player at error level: the command word and the
  // error's kind, at most one line per kind a second when many come at once.
  virtual void LogErrorReply(const std::string& word, const utils::Error& err) = 0;

 protected:
  ~BotHandle() = default;
};

// A view of one update for one executor: the update itself is shared, never
// copied, so a context costs a few words and its small strings. Every copy
// keeps the update alive, so Msg stays valid as long as the context does.
struct MsgContext {
  BotHandle* Bot = nullptr;
  // The update's message; null for a callback query and the like.
  const tessera::Message* Msg = nullptr;
  // The update; never null in a context the dispatcher made.
  SharedUpdate Update;
  int64_t FromID = 0;
  std::string Prefix;
  std::string Text;
  std::vector<std::string> Args;
  // The command word (or callback payload key) whose executor this context
  // was made for; empty for middlewares, update listeners and the
  // unknown-command handler. The error-reply log line names it.
  std::string Word;
  // The scope of the task the context is handed to (reply_capture.h); null
  // in a context made outside any update. Valid while that task runs.
  send::UpdateScope* Scope = nullptr;

  // Markdown text message to the chat of Msg. Returns once the reply is queued;
  // a failure is logged, not returned.
  void Answer(std::string text) const;
  // The photo photoId (a Bot API file id) with a Markdown caption.
  void AnswerPhoto(const std::string& photoId, const std::string& text) const;
  // The bot's error template filled with the error's message, no parse mode;
  // for an error of an outside service (utils::ErrorSource) a few words on
  // what failed take the message's place, which goes to the log line only.
  void Error(const utils::Error& err) const;
};

// The context of an update before any executor is chosen: its message, if
// any, and its sender's id, in scope (the dispatcher's own, may be null). An
// empty update gives an empty one.
MsgContext ContextOf(SharedUpdate update, BotHandle* bot, send::UpdateScope* scope);

using CommandExecutor = std::function<void(const MsgContext& ctx, const DatabaseContext& db)>;

}  // namespace tessera
