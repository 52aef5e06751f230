// The dispatcher: one update at a time, through the middlewares and update
// listeners, then to the commands (by prefix and word) or payloads it starts
// on the executor pool. It owns the plugins, the middlewares, the prefixes
// and the unknown-command handler; every executor it runs is contained, and
// what one throws is logged once with its name.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/api/types.h"
#include "tessera/dispatch/context.h"
#include "tessera/dispatch/database_context.h"
#include "tessera/dispatch/plugin.h"
#include "tessera/ops/logger.h"

namespace tessera {

class Dispatcher {
 public:
  // bot is what the contexts reply through and spawn tasks on.
  Dispatcher(Logger& logger, BotHandle& bot) : logger_(logger), bot_(bot) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Configuration, before the bot runs.
  void AddPlugins(std::vector<std::optional<Plugin>> plugins);
  void AddMiddleware(std::vector<Middleware> middlewares);
  void AddPrefixes(std::vector<std::string> prefixes);
  void SetUnknownCommandHandler(CommandExecutor handler) { unknownCommand_ = std::move(handler); }
  void InitDatabaseContext(DatabaseContext ctx) { db_ = std::move(ctx); }
  // Called when a command task ends, with its word and how long it ran.
  void SetCommandObserver(std::function<void(const std::string& word, std::chrono::nanoseconds elapsed)> f) {
    commandObserver_ = std::move(f);
  }

  const std::vector<std::string>& Prefixes() const { return prefixes_; }
  const DatabaseContext& DbContext() const;
  bool HasPlugins() const { return !plugins_.empty(); }

  // One update: middlewares, update listeners, then the commands or payloads
  // it starts, each with a context sharing the update. scope is the
  // dispatcher's own for this update (its ticket; may be null): the
  // middlewares and listeners run in it, and the tasks started are spawned
  // from it. Never throws; a null update is handled as an empty one.
  void Dispatch(SharedUpdate update, send::UpdateScope* scope);
  // The prefix that text begins with, first in list order, and whether there is one.
  std::pair<std::string, bool> CheckPrefixes(std::string_view text) const;

 private:
  void HandleMessage(const MsgContext& ctx, const DatabaseContext& db);
  void HandleCallback(const MsgContext& ctx, const DatabaseContext& db);

  Logger& logger_;
  BotHandle& bot_;
  std::vector<Plugin> plugins_;
  std::vector<Middleware> middlewares_;
  std::vector<std::string> prefixes_;
  std::optional<DatabaseContext> db_;
  CommandExecutor unknownCommand_;  // empty: a prefix without a command word starts nothing
  std::function<void(const std::string& word, std::chrono::nanoseconds elapsed)> commandObserver_;
};

}  // namespace tessera
