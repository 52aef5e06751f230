// Plugins and middlewares: running their executors, and their builders.
#include "tessera/dispatch/plugin.h"

namespace tessera {

// The lookup is by exact key, so a word that was never registered, or one stored with an empty
// executor, does nothing and the caller is not told. A found executor runs on the calling thread.
void Plugin::Execute(const std::string& cmd, const MsgContext& ctx, const DatabaseContext& db) const {
  auto it = Commands.find(cmd);
  if (it != Commands.end() && it->second) it->second(ctx, db);
}

void Plugin::ExecutePayload(const std::string& payload, const MsgContext& ctx, const DatabaseContext& db) const {
  auto it = Payloads.find(payload);
  if (it != Payloads.end() && it->second) it->second(ctx, db);
}

PluginBuilder::PluginBuilder(std::string name) : name_(std::move(name)) {}

PluginBuilder& PluginBuilder::UpdateListener(CommandExecutor f) {
  updateListener_ = std::move(f);
  return *this;
}

std::optional<Plugin> PluginBuilder::Build() const {
  // Only the maps' sizes count here: a word registered with an empty executor still yields a
  // plugin, while an empty listener alone does not.
  if (commands_.empty() && payloads_.empty() && !updateListener_) return std::nullopt;
  return Plugin{name_, commands_, payloads_, updateListener_};
}

PluginBuilder NewPlugin(std::string name) { return PluginBuilder(std::move(name)); }

void Middleware::Execute(const MsgContext& ctx, const DatabaseContext& db) const {
  if (!Executor) return;
  if (!Async) {
    Executor(ctx, db);
    return;
  }
  // Without a bot (a context made by hand) there is no pool: it runs here, and
  // what it throws reaches the caller like a synchronous middleware's.
  if (ctx.Bot == nullptr) {
    Executor(ctx, db);
    return;
  }
  // The task may run after this call has returned, so it holds its own copies of the executor and
  // both contexts, not references to the caller's or to this middleware.
  ctx.Bot->Spawn(ctx.Scope, [executor = Executor, ctx = ctx, db = db](send::UpdateScope& scope) mutable {
    // Both copies still carry the caller's scope; they must point at the one handed to this task
    // before the executor sees them.
    ctx.Scope = db.Scope = &scope;
    executor(ctx, db);
  });
}

MiddlewareBuilder::MiddlewareBuilder(std::string name) : name_(std::move(name)) {}

MiddlewareBuilder& MiddlewareBuilder::SetExecutor(CommandExecutor executor) {
  executor_ = std::move(executor);
  return *this;
}

MiddlewareBuilder& MiddlewareBuilder::SetAsync(bool async) {
  async_ = async;
  return *this;
}

MiddlewareBuilder& MiddlewareBuilder::SetOrder(int64_t order) {
  order_ = order;
  return *this;
}

// Copies the fields, so the builder stays usable; without setters the result has order 0 and runs
// synchronously.
Middleware MiddlewareBuilder::Build() const { return Middleware{name_, executor_, order_, async_}; }

MiddlewareBuilder NewMiddleware(std::string name) { return MiddlewareBuilder(std::move(name)); }

}  // namespace tessera
