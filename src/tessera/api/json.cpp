/*
 * Converts the wire records to and from nlohmann JSON values and writes such values as compact
 * text. Each record has a to_json and a from_json built on the same helpers: Put and PutIfSet
 * decide between writing a key and leaving it out, Get skips missing or null keys and guards
 * integers. Decoding reports a wrong type by throwing, so a direct caller must catch, as
 * MapToStruct does, while AppendJson and MapToJson turn exceptions into an error status. A key has
 * to be spelled alike in both functions of a pair, or what one writes the other silently ignores.
 */
#include "tessera/api/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace tessera {
namespace {

// Records decode only from JSON objects.
void RequireObject(const nlohmann::json& j, const char* record) {
  // Without this test a string or an array would decode without complaint: find() on a value that
  // is not an object returns end(), so each key would merely look missing.
  if (!j.is_object()) {
    throw std::invalid_argument(std::string("json: cannot decode ") + j.type_name() + " into " + record);
  }
}

// These overloads settle which field types PutIfSet accepts: strings, int64_t, bool, vectors and
// optionals. A record held by value has none, so a record that may be left out has to be an
// optional.
bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(int64_t v) { return v == 0; }
bool IsEmpty(bool v) { return !v; }
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
// Only presence counts, not content: an optional record whose own fields are all empty is still
// written.
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

// A field that is always written; an absent record is written as null.
template <class T>
void Put(nlohmann::json& j, const char* key, const T& v) {
  j[key] = v;
}
// More specialized than the template above, so overload resolution prefers it for optionals.
template <class T>
void Put(nlohmann::json& j, const char* key, const std::optional<T>& v) {
  if (v) {
    j[key] = *v;
  } else {
    j[key] = nullptr;
  }
}

// A field left out when it is false, 0, empty or absent.
template <class T>
void PutIfSet(nlohmann::json& j, const char* key, const T& v) {
  // The reader cannot tell a false or 0 left out here from one never set. Use Put where that
  // difference matters, or where the key must be present.
  if (!IsEmpty(v)) Put(j, key, v);
}

// A number written as a fraction or exponent is read into an integer field
// only below this magnitude, where every double is an exact integer or fraction.
constexpr double kExactDoubleLimit = 9007199254740992.0;  // 2^53

// An integer field: a number that fits, never one wrapped or cut into range
// (2^63 or 1e19 would otherwise become another value).
int64_t CheckedInteger(const nlohmann::json& j, const char* key) {
  // Tested first because is_number_integer() is also true for unsigned values. The parser stores
  // non-negative integers as unsigned, so ordinary ids take this branch and negative ones the
  // next.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      throw std::out_of_range(std::string("json: ") + key + " out of range");
    }
    return static_cast<int64_t>(j.get<uint64_t>());
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number_float()) {
    const double d = j.get<double>();
    // Written as a negated "inside the range" so that NaN, for which both comparisons are false,
    // is refused as well.
    if (!(d > -kExactDoubleLimit && d < kExactDoubleLimit)) {
      throw std::out_of_range(std::string("json: ") + key + " out of range");
    }
    // The cast cuts toward zero: 1.5e3 gives 1500, 2.7 gives 2 and -2.7 gives -2. The range test
    // above must come first, since converting a double that does not fit is undefined behavior.
    return static_cast<int64_t>(d);
  }
  // Strings and booleans are not converted: a quoted "5" is an error, not 5.
  throw std::invalid_argument(std::string("json: cannot decode ") + j.type_name() + " into the integer " + key);
}

// A missing or null key leaves the field as it is (zero, empty or absent).
template <class T>
void Get(const nlohmann::json& j, const char* key, T& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Chosen at compile time, for plain int64_t fields only. Other types go through nlohmann, which
  // throws on a wrong type and, for a vector of records, calls their from_json on each element.
  if constexpr (std::is_same_v<T, int64_t>) {
    v = CheckedInteger(*it, key);
  } else {
    it->get_to(v);
  }
}
template <class T>
void Get(const nlohmann::json& j, const char* key, std::optional<T>& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Decoded aside and then moved in, so a record that throws halfway leaves v as it was. The
  // unqualified from_json is found by argument lookup.
  T decoded{};
  from_json(*it, decoded);
  v = std::move(decoded);
}

// The part shared by Message and MaybeInaccessibleMessage. The text is written even when empty,
// and a message without a reply carries an explicit null, while the other optional parts are left
// out.
void PutMessageFields(nlohmann::json& j, const Message& v) {
  Put(j, "message_id", v.MessageID);
  PutIfSet(j, "message_thread_id", v.MessageThreadID);
  PutIfSet(j, "from", v.From);
  PutIfSet(j, "sender_chat", v.SenderChat);
  PutIfSet(j, "chat", v.Chat);
  Put(j, "text", v.Text);
  PutIfSet(j, "photo", v.Photo);
  PutIfSet(j, "caption", v.Caption);
  if (v.ReplyToMessage) {
    // The assignment runs Message's to_json, which comes back to this function, so a chain of
    // replies nests one object per message. The chain has to end: a message reachable from itself
    // would recurse without end.
    j["reply_to_message"] = *v.ReplyToMessage;
  } else {
    j["reply_to_message"] = nullptr;
  }
}

// Needs j to be an object; both callers check that first. A field added here needs its counterpart
// in PutMessageFields, and then serves both message records.
void GetMessageFields(const nlohmann::json& j, Message& v) {
  Get(j, "message_id", v.MessageID);
  Get(j, "message_thread_id", v.MessageThreadID);
  Get(j, "from", v.From);
  Get(j, "sender_chat", v.SenderChat);
  Get(j, "chat", v.Chat);
  Get(j, "text", v.Text);
  Get(j, "photo", v.Photo);
  Get(j, "caption", v.Caption);
  auto it = j.find("reply_to_message");
  if (it != j.end() && !it->is_null()) {
    // Each reply gets a Message of its own, filled before the pointer is set, so a reply that
    // fails to decode leaves v.ReplyToMessage unchanged.
    auto reply = std::make_shared<Message>();
    from_json(*it, *reply);
    v.ReplyToMessage = std::move(reply);
  }
}

}  // namespace

// id, is_bot and first_name are written whatever they hold; the remaining flags appear only when
// true, so a plain user stays short.
void to_json(nlohmann::json& j, const User& v) {
  j = nlohmann::json::object();
  Put(j, "id", v.ID);
  Put(j, "is_bot", v.IsBot);
  Put(j, "first_name", v.FirstName);
  PutIfSet(j, "last_name", v.LastName);
  PutIfSet(j, "username", v.Username);
  PutIfSet(j, "language_code", v.LanguageCode);
  PutIfSet(j, "is_premium", v.IsPremium);
  PutIfSet(j, "added_to_attachment_menu", v.AddedToAttachmentMenu);
  PutIfSet(j, "can_join_groups", v.CanJoinGroups);
  PutIfSet(j, "can_read_all_group_messages", v.CanReadAllGroupMessages);
  PutIfSet(j, "supports_inline_queries", v.SupportsInlineQueries);
  PutIfSet(j, "can_connect_to_business", v.CanConnectToBusiness);
  PutIfSet(j, "has_main_web_app", v.HasMainWebApp);
}

// No key is mandatory: an empty object decodes without an error and changes nothing in v. Decoding
// into a used record therefore mixes old and new values, which MapToStruct avoids by starting from
// a fresh one.
void from_json(const nlohmann::json& j, User& v) {
  RequireObject(j, "User");
  Get(j, "id", v.ID);
  Get(j, "is_bot", v.IsBot);
  Get(j, "first_name", v.FirstName);
  Get(j, "last_name", v.LastName);
  Get(j, "username", v.Username);
  Get(j, "language_code", v.LanguageCode);
  Get(j, "is_premium", v.IsPremium);
  Get(j, "added_to_attachment_menu", v.AddedToAttachmentMenu);
  Get(j, "can_join_groups", v.CanJoinGroups);
  Get(j, "can_read_all_group_messages", v.CanReadAllGroupMessages);
  Get(j, "supports_inline_queries", v.SupportsInlineQueries);
  Get(j, "can_connect_to_business", v.CanConnectToBusiness);
  Get(j, "has_main_web_app", v.HasMainWebApp);
}

// id and type are the fixed keys. A private chat without a title simply has no title key.
void to_json(nlohmann::json& j, const Chat& v) {
  j = nlohmann::json::object();
  Put(j, "id", v.ID);
  Put(j, "type", v.Type);
  PutIfSet(j, "title", v.Title);
  PutIfSet(j, "username", v.Username);
  PutIfSet(j, "first_name", v.FirstName);
  PutIfSet(j, "last_name", v.LastName);
  PutIfSet(j, "is_forum", v.IsForum);
}

void from_json(const nlohmann::json& j, Chat& v) {
  RequireObject(j, "Chat");
  Get(j, "id", v.ID);
  Get(j, "type", v.Type);
  Get(j, "title", v.Title);
  Get(j, "username", v.Username);
  Get(j, "first_name", v.FirstName);
  Get(j, "last_name", v.LastName);
  Get(j, "is_forum", v.IsForum);
}

// A width or height of 0 is still written, but a file_size of 0 is treated as unknown and left
// out.
void to_json(nlohmann::json& j, const PhotoSize& v) {
  j = nlohmann::json::object();
  Put(j, "file_id", v.FileID);
  Put(j, "file_unique_id", v.FileUniqueID);
  Put(j, "width", v.Width);
  Put(j, "height", v.Height);
  PutIfSet(j, "file_size", v.FileSize);
}

void from_json(const nlohmann::json& j, PhotoSize& v) {
  RequireObject(j, "PhotoSize");
  Get(j, "file_id", v.FileID);
  Get(j, "file_unique_id", v.FileUniqueID);
  Get(j, "width", v.Width);
  Get(j, "height", v.Height);
  Get(j, "file_size", v.FileSize);
}

// j is replaced by an empty object first, so nothing it held before survives beside the message's
// keys.
void to_json(nlohmann::json& j, const Message& v) {
  j = nlohmann::json::object();
  PutMessageFields(j, v);
}

void from_json(const nlohmann::json& j, Message& v) {
  RequireObject(j, "Message");
  GetMessageFields(j, v);
}

// offset uses Put because 0 is an ordinary value there: an entity covering the first four units of
// a text has offset 0 and length 4, and PutIfSet would drop the offset.
void to_json(nlohmann::json& j, const MessageEntity& v) {
  j = nlohmann::json::object();
  Put(j, "type", v.Type);
  Put(j, "offset", v.Offset);
  Put(j, "length", v.Length);
  PutIfSet(j, "url", v.URL);
  PutIfSet(j, "user", v.User);
  PutIfSet(j, "language", v.Language);
  PutIfSet(j, "custom_emoji_id", v.CustomEmojiID);
}

void from_json(const nlohmann::json& j, MessageEntity& v) {
  RequireObject(j, "MessageEntity");
  Get(j, "type", v.Type);
  Get(j, "offset", v.Offset);
  Get(j, "length", v.Length);
  Get(j, "url", v.URL);
  Get(j, "user", v.User);
  Get(j, "language", v.Language);
  Get(j, "custom_emoji_id", v.CustomEmojiID);
}

// Has no optional keys: chat, message_id and date are written whatever their values.
void to_json(nlohmann::json& j, const InaccessableMessage& v) {
  j = nlohmann::json::object();
  Put(j, "chat", v.Chat);
  Put(j, "message_id", v.MessageID);
  Put(j, "date", v.Date);
}

void from_json(const nlohmann::json& j, InaccessableMessage& v) {
  RequireObject(j, "InaccessableMessage");
  Get(j, "chat", v.Chat);
  Get(j, "message_id", v.MessageID);
  Get(j, "date", v.Date);
}

// The order matters: PutMessageFields leaves an absent chat out, and the line after it fills the
// gap. An absent chat thus becomes an object holding just the id and type of an empty Chat.
void to_json(nlohmann::json& j, const MaybeInaccessibleMessage& v) {
  j = nlohmann::json::object();
  PutMessageFields(j, v);
  // The chat of an inaccessible message is never omitted.
  if (!v.Chat) j["chat"] = Chat{};
  Put(j, "date", v.Date);
}

// Not an exact inverse of to_json: the empty chat written for an absent one comes back as a chat
// that is present, so presence alone does not prove a real chat after a round trip.
void from_json(const nlohmann::json& j, MaybeInaccessibleMessage& v) {
  RequireObject(j, "MaybeInaccessibleMessage");
  GetMessageFields(j, v);
  Get(j, "date", v.Date);
}

// message and data go through Put, so both keys are there even when the query has neither; an
// absent message reads null.
void to_json(nlohmann::json& j, const CallbackQuery& v) {
  j = nlohmann::json::object();
  Put(j, "id", v.ID);
  Put(j, "from", v.From);
  Put(j, "message", v.Message);
  Put(j, "data", v.Data);
}

void from_json(const nlohmann::json& j, CallbackQuery& v) {
  RequireObject(j, "CallbackQuery");
  Get(j, "id", v.ID);
  Get(j, "from", v.From);
  Get(j, "message", v.Message);
  Get(j, "data", v.Data);
}

// can_reply and is_enabled are written when false too, so a disabled connection says so
// explicitly.
void to_json(nlohmann::json& j, const BusinessConnection& v) {
  j = nlohmann::json::object();
  Put(j, "id", v.ID);
  Put(j, "user", v.User);
  Put(j, "user_chat_id", v.UserChatID);
  Put(j, "date", v.Date);
  Put(j, "can_reply", v.CanReply);
  Put(j, "is_enabled", v.IsEnabled);
}

void from_json(const nlohmann::json& j, BusinessConnection& v) {
  RequireObject(j, "BusinessConnection");
  Get(j, "id", v.ID);
  Get(j, "user", v.User);
  Get(j, "user_chat_id", v.UserChatID);
  Get(j, "date", v.Date);
  Get(j, "can_reply", v.CanReply);
  Get(j, "is_enabled", v.IsEnabled);
}

void to_json(nlohmann::json& j, const ReactionType& v) {
  j = nlohmann::json::object();
  Put(j, "type", v.Type);
}

// Only the type is kept. Other keys of the reaction are ignored, so one that is decoded and
// encoded again is reduced to its type.
void from_json(const nlohmann::json& j, ReactionType& v) {
  RequireObject(j, "ReactionType");
  Get(j, "type", v.Type);
}

// The nested type is a whole ReactionType object rather than a string, so the result has the shape
// {"total_count":3,"type":{"type":"emoji"}}.
void to_json(nlohmann::json& j, const ReactionCount& v) {
  j = nlohmann::json::object();
  Put(j, "type", v.Type);
  Put(j, "total_count", v.TotalCount);
}

void from_json(const nlohmann::json& j, ReactionCount& v) {
  RequireObject(j, "ReactionCount");
  Get(j, "type", v.Type);
  Get(j, "total_count", v.TotalCount);
}

// The two possible actors are treated differently: an absent user is left out, while actor_chat is
// always written. Both reaction lists are written even when empty, so a removed reaction shows as
// an empty new_reaction.
void to_json(nlohmann::json& j, const MessageReactionUpdated& v) {
  j = nlohmann::json::object();
  Put(j, "chat", v.Chat);
  Put(j, "message_id", v.MessageID);
  PutIfSet(j, "user", v.User);
  Put(j, "actor_chat", v.ActorChat);
  Put(j, "date", v.Date);
  Put(j, "old_reaction", v.OldReaction);
  Put(j, "new_reaction", v.NewReaction);
}

void from_json(const nlohmann::json& j, MessageReactionUpdated& v) {
  RequireObject(j, "MessageReactionUpdated");
  Get(j, "chat", v.Chat);
  Get(j, "message_id", v.MessageID);
  Get(j, "user", v.User);
  Get(j, "actor_chat", v.ActorChat);
  Get(j, "date", v.Date);
  Get(j, "old_reaction", v.OldReaction);
  Get(j, "new_reaction", v.NewReaction);
}

// reactions is written even when empty, which keeps "no reactions left" apart from a missing list.
void to_json(nlohmann::json& j, const MessageReactionCountUpdated& v) {
  j = nlohmann::json::object();
  Put(j, "chat", v.Chat);
  Put(j, "message_id", v.MessageID);
  Put(j, "date", v.Date);
  Put(j, "reactions", v.Reactions);
}

void from_json(const nlohmann::json& j, MessageReactionCountUpdated& v) {
  RequireObject(j, "MessageReactionCountUpdated");
  Get(j, "chat", v.Chat);
  Get(j, "message_id", v.MessageID);
  Get(j, "date", v.Date);
  Get(j, "reactions", v.Reactions);
}

// Only text is fixed; a button with just callback data has no url key at all, rather than an empty
// one.
void to_json(nlohmann::json& j, const InlineKeyboardButton& v) {
  j = nlohmann::json::object();
  Put(j, "text", v.Text);
  PutIfSet(j, "url", v.URL);
  PutIfSet(j, "callback_data", v.CallbackData);
}

void from_json(const nlohmann::json& j, InlineKeyboardButton& v) {
  RequireObject(j, "InlineKeyboardButton");
  Get(j, "text", v.Text);
  Get(j, "url", v.URL);
  Get(j, "callback_data", v.CallbackData);
}

// The key is written even for a keyboard without buttons, so the markup never becomes an empty
// object.
void to_json(nlohmann::json& j, const InlineKeyboardMarkup& v) {
  j = nlohmann::json::object();
  Put(j, "inline_keyboard", v.InlineKeyboard);
}

void from_json(const nlohmann::json& j, InlineKeyboardMarkup& v) {
  RequireObject(j, "InlineKeyboardMarkup");
  Get(j, "inline_keyboard", v.InlineKeyboard);
}

// Has no fixed key: options with everything at its default become {}. A false flag is the same as
// an unset one here, so it cannot be sent explicitly.
void to_json(nlohmann::json& j, const LinkPreviewOptions& v) {
  j = nlohmann::json::object();
  PutIfSet(j, "is_disabled", v.IsDisabled);
  PutIfSet(j, "url", v.URL);
  PutIfSet(j, "prefer_small_media", v.PreferSmallMedia);
  PutIfSet(j, "prefer_large_media", v.PreferLargeMedia);
  PutIfSet(j, "show_above_text", v.ShowAboveText);
}

void from_json(const nlohmann::json& j, LinkPreviewOptions& v) {
  RequireObject(j, "LinkPreviewOptions");
  Get(j, "is_disabled", v.IsDisabled);
  Get(j, "url", v.URL);
  Get(j, "prefer_small_media", v.PreferSmallMedia);
  Get(j, "prefer_large_media", v.PreferLargeMedia);
  Get(j, "show_above_text", v.ShowAboveText);
}

// A quote_position of 0 is left out like an unset one, and so is an empty chat_id; message_id
// always stands.
void to_json(nlohmann::json& j, const ReplyParameters& v) {
  j = nlohmann::json::object();
  Put(j, "message_id", v.MessageID);
  PutIfSet(j, "chat_id", v.ChatID);
  PutIfSet(j, "allow_sending_without_reply", v.AllowSendingWithoutReply);
  PutIfSet(j, "quote", v.Quote);
  PutIfSet(j, "quote_parse_mode", v.QuoteParsingMode);
  PutIfSet(j, "quote_entities", v.QuoteEntities);
  PutIfSet(j, "quote_position", v.QuotePosition);
}

void from_json(const nlohmann::json& j, ReplyParameters& v) {
  RequireObject(j, "ReplyParameters");
  Get(j, "message_id", v.MessageID);
  Get(j, "chat_id", v.ChatID);
  Get(j, "allow_sending_without_reply", v.AllowSendingWithoutReply);
  Get(j, "quote", v.Quote);
  Get(j, "quote_parse_mode", v.QuoteParsingMode);
  Get(j, "quote_entities", v.QuoteEntities);
  Get(j, "quote_position", v.QuotePosition);
}

// chat_id and text are sent even when empty. Some keys differ from their members:
// DisableNotifications goes out as disable_notification and InlineKeyboardMarkup as reply_markup,
// so look at the key, not the member name, when matching the API.
void to_json(nlohmann::json& j, const SendMessageP& v) {
  j = nlohmann::json::object();
  PutIfSet(j, "business_connection_id", v.BusinessConnectionID);
  Put(j, "chat_id", v.ChatID);
  PutIfSet(j, "message_thread_id", v.MessageThreadID);
  Put(j, "text", v.Text);
  PutIfSet(j, "parse_mode", v.ParseMode);
  PutIfSet(j, "entities", v.Entities);
  PutIfSet(j, "link_preview_options", v.LinkPreviewOptions);
  PutIfSet(j, "disable_notification", v.DisableNotifications);
  PutIfSet(j, "protect_content", v.ProtectContent);
  PutIfSet(j, "allow_paid_broadcast", v.AllowPaidBroadcast);
  PutIfSet(j, "message_effect_id", v.MessageEffectID);
  PutIfSet(j, "reply_parameters", v.ReplyParameters);
  PutIfSet(j, "reply_markup", v.InlineKeyboardMarkup);
}

// The nested entities, preview options, reply parameters and markup are decoded by their own
// from_json; a wrong type in one of them throws out of this function and leaves the fields after
// it unread.
void from_json(const nlohmann::json& j, SendMessageP& v) {
  RequireObject(j, "SendMessageP");
  Get(j, "business_connection_id", v.BusinessConnectionID);
  Get(j, "chat_id", v.ChatID);
  Get(j, "message_thread_id", v.MessageThreadID);
  Get(j, "text", v.Text);
  Get(j, "parse_mode", v.ParseMode);
  Get(j, "entities", v.Entities);
  Get(j, "link_preview_options", v.LinkPreviewOptions);
  Get(j, "disable_notification", v.DisableNotifications);
  Get(j, "protect_content", v.ProtectContent);
  Get(j, "allow_paid_broadcast", v.AllowPaidBroadcast);
  Get(j, "message_effect_id", v.MessageEffectID);
  Get(j, "reply_parameters", v.ReplyParameters);
  Get(j, "reply_markup", v.InlineKeyboardMarkup);
}

// Unlike the other flags, show_caption_above_media and has_spoiler are written when false as well.
// The text of a photo goes into caption, with caption_entities in place of entities.
void to_json(nlohmann::json& j, const SendPhotoP& v) {
  j = nlohmann::json::object();
  PutIfSet(j, "business_connection_id", v.BusinessConnectionID);
  Put(j, "chat_id", v.ChatID);
  PutIfSet(j, "message_thread_id", v.MessageThreadID);
  Put(j, "photo", v.Photo);
  PutIfSet(j, "caption", v.Caption);
  PutIfSet(j, "parse_mode", v.ParseMode);
  PutIfSet(j, "caption_entities", v.CaptionEntities);
  Put(j, "show_caption_above_media", v.ShowCaptionAboveMedia);
  Put(j, "has_spoiler", v.HasSpoiler);
  PutIfSet(j, "disable_notification", v.DisableNotifications);
  PutIfSet(j, "protect_content", v.ProtectContent);
  PutIfSet(j, "allow_paid_broadcast", v.AllowPaidBroadcast);
  PutIfSet(j, "message_effect_id", v.MessageEffectID);
}

void from_json(const nlohmann::json& j, SendPhotoP& v) {
  RequireObject(j, "SendPhotoP");
  Get(j, "business_connection_id", v.BusinessConnectionID);
  Get(j, "chat_id", v.ChatID);
  Get(j, "message_thread_id", v.MessageThreadID);
  Get(j, "photo", v.Photo);
  Get(j, "caption", v.Caption);
  Get(j, "parse_mode", v.ParseMode);
  Get(j, "caption_entities", v.CaptionEntities);
  Get(j, "show_caption_above_media", v.ShowCaptionAboveMedia);
  Get(j, "has_spoiler", v.HasSpoiler);
  Get(j, "disable_notification", v.DisableNotifications);
  Get(j, "protect_content", v.ProtectContent);
  Get(j, "allow_paid_broadcast", v.AllowPaidBroadcast);
  Get(j, "message_effect_id", v.MessageEffectID);
}

// message is the exception among the payloads: it goes through Put, so an update that carries only
// a callback query still has "message":null, while the other absent payloads leave no key.
void to_json(nlohmann::json& j, const Update& v) {
  j = nlohmann::json::object();
  Put(j, "update_id", v.UpdateID);
  Put(j, "message", v.Message);
  PutIfSet(j, "edited_message", v.EditedMessage);
  PutIfSet(j, "channel_post", v.ChannelPost);
  PutIfSet(j, "edited_channel_post", v.EditedChannelPost);
  PutIfSet(j, "business_connection", v.BusinessConnection);
  PutIfSet(j, "business_message", v.BusinessMessage);
  PutIfSet(j, "edited_business_message", v.EditedBusinessMessage);
  PutIfSet(j, "deleted_business_messages", v.DeletedBusinessMessage);
  PutIfSet(j, "message_reaction", v.MessageReaction);
  PutIfSet(j, "message_reaction_count", v.MessageReactionCount);
  PutIfSet(j, "callback_query", v.CallbackQuery);
}

// A payload of a kind not named here is ignored, which leaves an update with just its update_id. A
// malformed payload throws and fails the whole update, not only its own field.
void from_json(const nlohmann::json& j, Update& v) {
  RequireObject(j, "Update");
  Get(j, "update_id", v.UpdateID);
  Get(j, "message", v.Message);
  Get(j, "edited_message", v.EditedMessage);
  Get(j, "channel_post", v.ChannelPost);
  Get(j, "edited_channel_post", v.EditedChannelPost);
  Get(j, "business_connection", v.BusinessConnection);
  Get(j, "business_message", v.BusinessMessage);
  Get(j, "edited_business_message", v.EditedBusinessMessage);
  Get(j, "deleted_business_messages", v.DeletedBusinessMessage);
  Get(j, "message_reaction", v.MessageReaction);
  Get(j, "message_reaction_count", v.MessageReactionCount);
  Get(j, "callback_query", v.CallbackQuery);
}

namespace {

// Where the serializer writes: straight into the text, "<", ">" and "&" as
// their \u forms. dump() escapes quotes and backslashes, so these three
// characters can only stand inside strings; the \u forms are the same JSON text.
class EscapingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // Keeps a reference, so the string must outlive the adapter.
  explicit EscapingOutput(std::string& out) : out_(out) {}
  void write_character(char c) override { Put(c); }
  void write_characters(const char* s, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) Put(s[i]);
  }

 private:
  void Put(char c) {
    switch (c) {
      case '<':
        out_ += "\\u003c";
        break;
      case '>':
        out_ += "\\u003e";
        break;
      case '&':
        out_ += "\\u0026";
        break;
      default:
        out_ += c;
    }
  }
  std::string& out_;
};

}  // namespace

// start marks where the caller's own text ends, so that a failure can cut off exactly what this
// call added.
utils::Status AppendJson(const JsonMap& m, std::string& out) {
  const size_t start = out.size();
  try {
    EscapingOutput output(out);
    // Not owned: the serializer lives within this call, as does output.
    const nlohmann::detail::output_adapter_t<char> adapter(std::shared_ptr<void>(), &output);
    // With the replace handler, bytes that are not valid UTF-8 come out as U+FFFD instead of
    // throwing, so one bad byte in a message does not stop the call. The serializer belongs to
    // nlohmann's detail namespace, not its public interface, so check this code when upgrading the
    // library.
    nlohmann::detail::serializer<nlohmann::json> s(adapter, ' ', nlohmann::json::error_handler_t::replace);
    // The arguments turn off pretty printing and ASCII-only output: no spaces or line breaks, and
    // non-ASCII text stays UTF-8.
    s.dump(m, false, false, 0);
  } catch (const std::exception& e) {
    // Output goes straight into out, so part of the text may already be there when an exception
    // arrives.
    out.resize(start);
    return utils::Error(e.what());
  }
  return utils::Ok();
}

// On failure the string is empty and only the status tells why, so callers have to look at the
// status before using the text.
utils::Result<std::string> MapToJson(const JsonMap& m) {
  std::string out;
  if (auto err = AppendJson(m, out)) return {"", err};
  return {std::move(out), utils::Ok()};
}

}  // namespace tessera
