/*
 * Guards intake against ids outside the accepted range, in two stages. On the raw JSON, the
 * update_id is extracted as a number or as text for a log line, before anything is decoded. On the
 * decoded update, a walk over its optional parts returns at the first bad id, with an error naming
 * the field and the value. The functions keep no state between calls.
 */
#include "tessera/intake/update_check.h"

namespace tessera {
namespace {

constexpr size_t kShownIdChars = 24;

// Chat ids may be negative, so the range is symmetric around the excluded zero; user ids must be
// above it.
bool ChatIdInRange(int64_t id) { return id != 0 && id >= -kMaxTelegramId && id <= kMaxTelegramId; }
bool UserIdInRange(int64_t id) { return id > 0 && id <= kMaxTelegramId; }

// Records the Bot API always sends decode as id 0 when a hostile answer
// leaves them out: absent, as an optional one would be, not refused.
bool Absent(int64_t id) { return id == 0; }

utils::Status OutOfRange(const char* what, int64_t id) {
  return utils::Error(std::string(what) + " " + std::to_string(id) + " out of range");
}

utils::Status CheckUser(const std::optional<User>& user, const char* what) {
  if (user && !UserIdInRange(user->ID)) return OutOfRange(what, user->ID);
  return utils::Ok();
}

utils::Status CheckChat(const std::optional<Chat>& chat, const char* what) {
  if (chat && !ChatIdInRange(chat->ID)) return OutOfRange(what, chat->ID);
  return utils::Ok();
}

// The message and each message it replies to, one after the other (the
// chain is as deep as the decoder let it be, and walked without recursion).
utils::Status CheckMessage(const Message* msg) {
  // Each step moves to the replied-to message and a null pointer ends the walk, so a null msg is
  // accepted as well.
  for (; msg != nullptr; msg = msg->ReplyToMessage.get()) {
    if (auto err = CheckUser(msg->From, "from.id")) return err;
    if (auto err = CheckChat(msg->Chat, "chat.id")) return err;
    if (auto err = CheckChat(msg->SenderChat, "sender_chat.id")) return err;
  }
  return utils::Ok();
}

utils::Status CheckMessage(const std::optional<Message>& msg) { return msg ? CheckMessage(&*msg) : utils::Ok(); }

}  // namespace

std::optional<int64_t> UpdateIdOf(const JsonMap& update) {
  if (!update.is_object()) return std::nullopt;
  auto id = update.find("update_id");
  if (id == update.end()) return std::nullopt;
  // A uint64 above INT64_MAX is unsigned only; get<int64_t> would wrap it.
  if (id->is_number_unsigned()) {
    // Compared while still unsigned: 9007199254740991 passes, 9007199254740992 is refused, and the
    // cast below cannot overflow.
    const uint64_t v = id->get<uint64_t>();
    if (v == 0 || v > static_cast<uint64_t>(kMaxTelegramId)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  // Fractions, strings and null stop here; what goes on is a signed integer, where a negative
  // value is possible and is refused below.
  if (!id->is_number_integer()) return std::nullopt;
  const int64_t v = id->get<int64_t>();
  if (v <= 0 || v > kMaxTelegramId) return std::nullopt;
  return v;
}

std::string UpdateIdText(const JsonMap& update) {
  if (!update.is_object()) return "without id";
  auto id = update.find("update_id");
  if (id == update.end() || !id->is_number()) return "without id";
  std::string text = id->dump();
  // A longer number keeps its first 24 characters and gains three dots, 27 in all.
  if (text.size() > kShownIdChars) text = text.substr(0, kShownIdChars) + "...";
  return text;
}

utils::Status CheckIds(const Update& update) {
  // Pointers spare copying the messages; the order of the list decides which error is reported
  // when several ids are bad.
  for (const std::optional<Message>* msg :
       {&update.Message, &update.EditedMessage, &update.ChannelPost, &update.EditedChannelPost, &update.BusinessMessage,
        &update.EditedBusinessMessage, &update.DeletedBusinessMessage}) {
    if (auto err = CheckMessage(*msg)) return err;
  }
  if (const auto& q = update.CallbackQuery) {
    // From is a plain record here, not an optional, so id 0 is let through as missing while a
    // negative id is still refused.
    if (!Absent(q->From.ID) && !UserIdInRange(q->From.ID)) return OutOfRange("callback_query.from.id", q->From.ID);
    if (q->Message) {
      if (auto err = CheckMessage(static_cast<const Message*>(&*q->Message))) return err;
    }
  }
  if (const auto& r = update.MessageReaction) {
    if (!Absent(r->Chat.ID) && !ChatIdInRange(r->Chat.ID)) return OutOfRange("message_reaction.chat.id", r->Chat.ID);
    if (auto err = CheckUser(r->User, "message_reaction.user.id")) return err;
  }
  if (const auto& r = update.MessageReactionCount) {
    if (!Absent(r->Chat.ID) && !ChatIdInRange(r->Chat.ID))
      return OutOfRange("message_reaction_count.chat.id", r->Chat.ID);
  }
  if (const auto& b = update.BusinessConnection) {
    if (!Absent(b->User.ID) && !UserIdInRange(b->User.ID)) return OutOfRange("business_connection.user.id", b->User.ID);
  }
  return utils::Ok();
}

}  // namespace tessera
