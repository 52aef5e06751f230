// Plugins (command words and callback payloads mapped to executors) and
// middlewares (executors run for every update), with their builders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "tessera/dispatch/context.h"

namespace tessera {

struct Plugin {
  std::string Name;
  std::unordered_map<std::string, CommandExecutor> Commands;
  std::unordered_map<std::string, CommandExecutor> Payloads;
  CommandExecutor UpdateListener;  // empty when absent

  void Execute(const std::string& cmd, const MsgContext& ctx, const DatabaseContext& db) const;
  void ExecutePayload(const std::string& payload, const MsgContext& ctx, const DatabaseContext& db) const;
};

class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name);

  // Stores f under each word; a word given again replaces the earlier executor.
  template <class... Words>
  PluginBuilder& Command(CommandExecutor f, const Words&... cmd) {
    (commands_.insert_or_assign(std::string(cmd), f), ...);
    return *this;
  }
  // Stores f under each callback-data key; a key given again replaces the earlier executor.
  template <class... Keys>
  PluginBuilder& Payload(CommandExecutor f, const Keys&... key) {
    (payloads_.insert_or_assign(std::string(key), f), ...);
    return *this;
  }
  // f sees every update, after the middlewares and before the commands; a later call replaces it.
  PluginBuilder& UpdateListener(CommandExecutor f);
  // No plugin when nothing was added.
  std::optional<Plugin> Build() const;

 private:
  std::string name_;
  std::unordered_map<std::string, CommandExecutor> commands_;
  std::unordered_map<std::string, CommandExecutor> payloads_;
  CommandExecutor updateListener_;
};

PluginBuilder NewPlugin(std::string name);

struct Middleware {
  std::string Name;
  CommandExecutor Executor;
  int64_t Order = 0;  // lower runs earlier
  bool Async = false;

  // Async: starts Executor on the bot's executor pool and returns at once;
  // otherwise runs it and returns when it returns.
  void Execute(const MsgContext& ctx, const DatabaseContext& db) const;
};

class MiddlewareBuilder {
 public:
  explicit MiddlewareBuilder(std::string name);
  MiddlewareBuilder& SetExecutor(CommandExecutor executor);
  MiddlewareBuilder& SetAsync(bool async);
  MiddlewareBuilder& SetOrder(int64_t order);
  Middleware Build() const;

 private:
  std::string name_;
  CommandExecutor executor_;
  int64_t order_ = 0;
  bool async_ = false;
};

MiddlewareBuilder NewMiddleware(std::string name);

}  // namespace tessera
