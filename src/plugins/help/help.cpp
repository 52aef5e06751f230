#include "plugins/help/help.h"

#include <algorithm>

#include "plugins/sender.h"
#include "tessera/dispatch/plugin.h"
#include "tessera/dispatch/text.h"

namespace plugins {
namespace {

bool IsPrivateChat(const tessera::MsgContext& ctx) {
  return ctx.Msg && ctx.Msg->Chat && ctx.Msg->Chat->Type == "private";
}

std::string MessageText(const tessera::MsgContext& ctx) {
  if (!ctx.Msg) return "";
  return tessera::TrimSpace(ctx.Msg->Text.empty() ? ctx.Msg->Caption : ctx.Msg->Text);
}

// The prefix the help shows: the bot's first one.
std::string ShownPrefix(const tessera::BotHandle& bot) {
  const auto& prefixes = bot.Prefixes();
  return prefixes.empty() ? "" : prefixes.front();
}

void showHelp(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  ctx.Answer(help::HelpText(ctx.Prefix));
}

void greetOnStart(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  if (!help::IsStartCommand(MessageText(ctx), ctx.Bot->Username())) return;
  ctx.Answer(help::StartText(SenderFirstName(ctx), ShownPrefix(*ctx.Bot)));
}

// Groups stay silent: a prefix there may well begin an ordinary message. So
// does an empty prefix, which every text begins with, and a prefix alone.
void answerUnknown(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  if (!IsPrivateChat(ctx) || ctx.Prefix.empty() || ctx.Text.empty()) return;
  if (help::IsStartCommand(MessageText(ctx), ctx.Bot->Username())) return;  // the greeting answers it
  ctx.Answer(help::UnknownCommandText(ctx.Prefix));
}

}  // namespace

void RegisterHelp(tessera::Bot& bot) {
  bot.AddMiddleware({tessera::NewMiddleware("Start").SetExecutor(greetOnStart).Build()});
  bot.SetUnknownCommandHandler(answerUnknown);
  bot.AddPlugins({tessera::NewPlugin("Help").Command(showHelp, "помощь", "help", "команды").Build()});
}

void RegisterCommandMenu(tessera::Bot& bot) {
  const auto& prefixes = bot.Prefixes();
  if (std::find(prefixes.begin(), prefixes.end(), "/") == prefixes.end()) return;
  if (auto err = bot.SetMyCommands(help::MenuCommands())) bot.Logger().Error(err->Message());
}

}  // namespace plugins
