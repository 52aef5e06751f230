// Dispatch of one update: middlewares, update listeners, commands and payloads.
#include "tessera/dispatch/dispatcher.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "tessera/dispatch/addressed.h"
#include "tessera/dispatch/contain.h"
#include "tessera/dispatch/text.h"

namespace tessera {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Calls the command observer when a command task ends, also by an exception.
struct CommandTimer {
  const std::function<void(const std::string&, std::chrono::nanoseconds)>& observer;
  const std::string& word;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~CommandTimer() {
    if (observer) observer(word, std::chrono::steady_clock::now() - start);
  }
};

// Runs an executor; what it throws is logged once as "<what> failed: ...",
// what being label(), made only then.
template <class Label, class Fn>
void Contained(Logger& logger, const Label& label, Fn&& fn) {
  if (auto err = RunContained(std::forward<Fn>(fn))) logger.Error(label(), "failed:", err->Message());
}

}  // namespace

// Appends to the plugins already there, skipping empty entries. Tasks keep pointers into plugins_,
// and push_back can move its elements, so no plugin may be added once updates are dispatched.
void Dispatcher::AddPlugins(std::vector<std::optional<Plugin>> plugins) {
  const size_t first = plugins_.size();
  for (auto& p : plugins) {
    if (p) plugins_.push_back(std::move(*p));  // an empty builder gave no plugin
  }
  for (size_t i = first; i < plugins_.size(); ++i) {
    logger_.Debug("plugins with name \"" + plugins_[i].Name + "\" was registered");
  }
}

void Dispatcher::AddMiddleware(std::vector<Middleware> middlewares) {
  // The sort covers this call's batch alone, and the batch goes after the middlewares of earlier
  // calls: one of Order 5 added first still runs before one of Order 1 added by a second call.
  // Equal orders run by name.
  std::stable_sort(middlewares.begin(), middlewares.end(), [](const Middleware& a, const Middleware& b) {
    if (a.Order != b.Order) return a.Order < b.Order;
    return a.Name < b.Name;
  });
  for (const auto& m : middlewares) middlewares_.push_back(m);
  for (const auto& m : middlewares) {
    logger_.Debug("middleware with name \"" + m.Name + "\" was registered");
  }
}

void Dispatcher::AddPrefixes(std::vector<std::string> prefixes) {
  prefixes_.insert(prefixes_.end(), prefixes.begin(), prefixes.end());
}

const DatabaseContext& Dispatcher::DbContext() const {
  // Without InitDatabaseContext, executors get this object with three null handles; being static,
  // it can be returned by reference.
  static const DatabaseContext kNone;
  return db_ ? *db_ : kNone;
}

std::pair<std::string, bool> Dispatcher::CheckPrefixes(std::string_view text) const {
  for (const auto& p : prefixes_) {
    if (StartsWith(text, p)) return {p, true};
  }
  return {"", false};
}

void Dispatcher::Dispatch(SharedUpdate update, send::UpdateScope* scope) {
  static const SharedUpdate kEmpty = std::make_shared<const Update>();
  if (!update) update = kEmpty;
  DatabaseContext db = DbContext();
  db.Scope = scope;
  const MsgContext ctx = ContextOf(std::move(update), &bot_, scope);
  for (const auto& m : middlewares_) {
    Contained(
        logger_, [&] { return "middleware " + m.Name; }, [&] { m.Execute(ctx, db); });
  }
  for (const auto& p : plugins_) {
    if (!p.UpdateListener) continue;
    Contained(
        logger_, [&] { return "update listener of " + p.Name; }, [&] { p.UpdateListener(ctx, db); });
  }
  Contained(
      logger_, [] { return std::string("dispatch"); },
      [&] {
        if (ctx.Update->CallbackQuery) {
          HandleCallback(ctx, db);
        } else {
          HandleMessage(ctx, db);
        }
      });
}

void Dispatcher::HandleMessage(const MsgContext& ctx, const DatabaseContext& db) {
  if (!ctx.Msg) return;
  const Message& msg = *ctx.Msg;
  // Without a sender, or on behalf of a chat, there is no player of one's own
  // to run a command as, and without a chat nowhere to answer; middlewares
  // have seen the update.
  if (!msg.From || msg.SenderChat || !msg.Chat) return;
  // Views into the message, which outlives this call.
  const std::string_view text = TrimmedSpace(msg.Text.empty() ? msg.Caption : msg.Text);
  auto [prefix, found] = CheckPrefixes(text);
  if (!found) return;
  std::string_view rest = TrimmedSpace(text.substr(prefix.size()));
  std::string addressed;
  if (prefix == kAddressedCommandPrefix) {
    // "/word@name": for the bot named; another bot's commands run nothing here.
    std::optional<std::string> own = OwnCommand(std::string(rest), bot_.Username());
    if (!own) return;
    addressed = std::move(*own);
    rest = addressed;
  }
  bool matched = false;
  for (const auto& plugin : plugins_) {
    for (const auto& [word, executor] : plugin.Commands) {
      if (!StartsWith(rest, word)) continue;
      matched = true;
      // A context of its own: a view sharing the update, moved into its task.
      MsgContext own = ctx;
      own.Prefix = prefix;
      own.Word = word;
      own.Text = TrimSpace(rest.substr(word.size()));
      own.Args = SplitArgs(own.Text);
      const Plugin* p = &plugin;
      bot_.Spawn(ctx.Scope, [this, p, ctx = std::move(own), db = db](send::UpdateScope& scope) mutable {
        ctx.Scope = db.Scope = &scope;
        CommandTimer timer{commandObserver_, ctx.Word};
        Contained(
            logger_, [&] { return "command " + ctx.Word; }, [&] { p->Execute(ctx.Word, ctx, db); });
      });
    }
  }
  // No plugin has the word: the unknown-command handler, when one is set.
  if (!matched && unknownCommand_) {
    MsgContext own = ctx;
    own.Prefix = prefix;
    own.Text = std::string(rest);
    own.Args = SplitArgs(own.Text);
    bot_.Spawn(ctx.Scope,
               [this, handler = &unknownCommand_, ctx = std::move(own), db = db](send::UpdateScope& scope) mutable {
                 ctx.Scope = db.Scope = &scope;
                 Contained(
                     logger_, [] { return std::string("unknown-command handler"); }, [&] { (*handler)(ctx, db); });
               });
  }
}

void Dispatcher::HandleCallback(const MsgContext& ctx, const DatabaseContext& db) {
  const std::string& data = ctx.Update->CallbackQuery->Data;
  for (const auto& plugin : plugins_) {
    for (const auto& [key, executor] : plugin.Payloads) {
      if (!StartsWith(data, key)) continue;
      const Plugin* p = &plugin;
      MsgContext own = ctx;
      own.Word = key;
      bot_.Spawn(ctx.Scope, [this, p, ctx = std::move(own), db = db](send::UpdateScope& scope) mutable {
        ctx.Scope = db.Scope = &scope;
        Contained(
            logger_, [&] { return "payload " + ctx.Word + " of " + p->Name; },
            [&] { p->ExecutePayload(ctx.Word, ctx, db); });
      });
    }
  }
}

}  // namespace tessera
