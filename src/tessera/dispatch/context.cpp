// The reply operations of MsgContext: each hands its reply to the outgoing
// queue, with the context's scope, and returns; a reply that fails is logged there.
#include "tessera/dispatch/context.h"

namespace tessera {
namespace {

int64_t ChatIdOf(const MsgContext& ctx) {
  if (ctx.Msg && ctx.Msg->Chat) return ctx.Msg->Chat->ID;
  return 0;
}

// A message without a chat (or no message) has nowhere to be answered: its
// replies are dropped, never sent to chat 0.
bool HasChat(const MsgContext& ctx) { return ctx.Msg && ctx.Msg->Chat && ctx.Msg->Chat->ID != 0; }

// The template with its first "%s" replaced by message and "%%" written as "%".
// The message is never read as a format.
std::string FillTemplate(const std::string& tmpl, const std::string& message) {
  std::string out;
  out.reserve(tmpl.size() + message.size());
  bool filled = false;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
      if (tmpl[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (tmpl[i + 1] == 's' && !filled) {
        out += message;
        filled = true;
        ++i;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

// What a player is told of an error: the game's own errors as they are
// ("record not found"); of a failed service only what failed, chosen by the
// error's source and kind. The service's own message (host, port, role,
// server text, path) stays in the log line.
std::string PlayerText(const utils::Error& err) {
  using utils::ErrorKind;
  switch (err.Source()) {
    case utils::ErrorSource::kNone:
      return err.Message();
    case utils::ErrorSource::kDatabase:
      switch (err.Kind()) {
        case ErrorKind::kTimeout:
          return "база данных не ответила вовремя";
        case ErrorKind::kBroken:
        case ErrorKind::kDenied:
          return "база данных недоступна";
        case ErrorKind::kBusy:
          return "база данных перегружена";
        case ErrorKind::kInDoubt:
          return "связь с базой данных прервалась при сохранении";
        default:
          return "ошибка базы данных";
      }
    case utils::ErrorSource::kBotApi:
      return "Telegram не выполнил запрос";
    case utils::ErrorSource::kNetwork:
      return err.Kind() == ErrorKind::kTimeout ? "Telegram не ответил вовремя" : "нет связи с Telegram";
  }
  return "внутренняя ошибка";
}

// The player the context's replies answer: the message's sender.
ReplyAuthor AuthorOf(const MsgContext& ctx) {
  if (ctx.Msg && ctx.Msg->From) return ReplyAuthor{ctx.Msg->From->ID, ctx.Msg->From->FirstName};
  return ReplyAuthor{ctx.FromID, {}};
}

}  // namespace

MsgContext ContextOf(SharedUpdate update, BotHandle* bot, send::UpdateScope* scope) {
  MsgContext ctx;
  ctx.Bot = bot;
  ctx.Scope = scope;
  if (update && update->Message) {
    ctx.Msg = &*update->Message;
    if (ctx.Msg->From) ctx.FromID = ctx.Msg->From->ID;
  }
  ctx.Update = std::move(update);
  return ctx;
}

void MsgContext::Answer(std::string text) const {
  if (Bot == nullptr || !HasChat(*this)) return;
  SendMessageP p;
  p.ChatID = ChatIdOf(*this);
  p.Text = std::move(text);
  p.ParseMode = kParseModeMarkdown;
  Bot->QueueMessage(p, AuthorOf(*this), Scope);
}

void MsgContext::AnswerPhoto(const std::string& photoId, const std::string& text) const {
  if (Bot == nullptr || !HasChat(*this)) return;
  SendPhotoP p;
  p.ChatID = ChatIdOf(*this);
  p.Photo = photoId;
  p.Caption = text;
  p.ParseMode = kParseModeMarkdown;
  Bot->QueuePhoto(p, AuthorOf(*this), Scope);
}

void MsgContext::Error(const utils::Error& err) const {
  if (Bot == nullptr) return;
  SendMessageP p;
  p.ChatID = ChatIdOf(*this);
  p.Text = FillTemplate(Bot->ErrorTemplateText(), PlayerText(err));
  Bot->LogErrorReply(Word, err);
  if (HasChat(*this)) Bot->QueueMessage(p, AuthorOf(*this), Scope);
}

}  // namespace tessera
