// Dispatch of one update: middlewares, update listeners, commands and payloads.
#include "tessera/dispatch/dispatcher.h"

#include <algorithm>

#include "tessera/dispatch/addressed.h"
#include "tessera/dispatch/contain.h"
#include "tessera/dispatch/text.h"

namespace tessera {
namespace {

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Calls the command observer when a command task ends, also by an exception.
struct CommandTimer {
  const std::function<void(const std::string&, std::chrono::nanoseconds)>& observer;
  const std::string& word;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~CommandTimer() {
    if (observer) observer(word, std::chrono::steady_clock::now() - start);
  }
};

}  // namespace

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
  static const DatabaseContext kNone;
  return db_ ? *db_ : kNone;
}

std::pair<std::string, bool> Dispatcher::CheckPrefixes(const std::string& text) const {
  for (const auto& p : prefixes_) {
    if (StartsWith(text, p)) return {p, true};
  }
  return {"", false};
}

void Dispatcher::Contained(const std::string& what, const std::function<void()>& fn) const {
  if (auto err = RunContained(fn)) logger_.Error(what, "failed:", err->Message());
}

void Dispatcher::Dispatch(const Update& update) {
  const DatabaseContext& db = DbContext();
  MsgContext ctx;
  ctx.Bot = &bot_;
  Contained("dispatch", [&] {
    ctx.Update = update;
    if (update.Message) {
      ctx.Msg = update.Message;
      if (update.Message->From) ctx.FromID = update.Message->From->ID;
    }
  });
  for (const auto& m : middlewares_) Contained("middleware " + m.Name, [&] { m.Execute(ctx, db); });
  for (const auto& p : plugins_) {
    if (!p.UpdateListener) continue;
    Contained("update listener of " + p.Name, [&] { p.UpdateListener(ctx, db); });
  }
  Contained("dispatch", [&] {
    if (update.CallbackQuery) {
      HandleCallback(update, ctx);
    } else {
      HandleMessage(update, ctx);
    }
  });
}

void Dispatcher::HandleMessage(const Update& update, const MsgContext& ctx) {
  if (!update.Message) return;
  const Message& msg = *update.Message;
  // Without a sender, or on behalf of a chat, there is no player of one's own
  // to run a command as, and without a chat nowhere to answer; middlewares
  // have seen the update.
  if (!msg.From || msg.SenderChat || !msg.Chat) return;
  const std::string text = TrimSpace(msg.Text.empty() ? msg.Caption : msg.Text);
  auto [prefix, found] = CheckPrefixes(text);
  if (!found) return;
  std::string rest = TrimSpace(std::string_view(text).substr(prefix.size()));
  if (prefix == kAddressedCommandPrefix) {
    // "/word@name": for the bot named; another bot's commands run nothing here.
    std::optional<std::string> own = OwnCommand(rest, bot_.Username());
    if (!own) return;
    rest = std::move(*own);
  }
  const DatabaseContext db = DbContext();
  bool matched = false;
  for (const auto& plugin : plugins_) {
    for (const auto& [word, executor] : plugin.Commands) {
      if (!StartsWith(rest, word)) continue;
      matched = true;
      MsgContext copy = ctx;
      copy.Prefix = prefix;
      copy.Word = word;
      copy.Text = TrimSpace(std::string_view(rest).substr(word.size()));
      copy.Args = SplitArgs(copy.Text);
      const Plugin* p = &plugin;
      bot_.Spawn([this, p, word = word, copy = std::move(copy), db] {
        CommandTimer timer{commandObserver_, word};
        Contained("command " + word, [&] { p->Execute(word, copy, db); });
      });
    }
  }
  // No plugin has the word: the unknown-command handler, when one is set.
  if (!matched && unknownCommand_) {
    MsgContext copy = ctx;
    copy.Prefix = prefix;
    copy.Text = rest;
    copy.Args = SplitArgs(copy.Text);
    bot_.Spawn([this, handler = unknownCommand_, copy = std::move(copy), db] {
      Contained("unknown-command handler", [&] { handler(copy, db); });
    });
  }
}

void Dispatcher::HandleCallback(const Update& update, const MsgContext& ctx) {
  if (!update.CallbackQuery) return;
  const std::string& data = update.CallbackQuery->Data;
  const DatabaseContext db = DbContext();
  for (const auto& plugin : plugins_) {
    for (const auto& [key, executor] : plugin.Payloads) {
      if (!StartsWith(data, key)) continue;
      const Plugin* p = &plugin;
      MsgContext copy = ctx;
      copy.Word = key;
      bot_.Spawn([this, p, key = key, copy = std::move(copy), db] {
        Contained("payload " + key + " of " + p->Name, [&] { p->ExecutePayload(key, copy, db); });
      });
    }
  }
}

}  // namespace tessera
