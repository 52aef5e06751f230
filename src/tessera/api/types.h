// Bot API wire records the framework and the plugins read. Field names follow
// the Bot API records; absent nested records are empty optionals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessera {

// The Bot API user record (the game's player row is another record).
struct User {
  int64_t ID = 0;
  bool IsBot = false;
  std::string FirstName;
  std::string LastName;
  std::string Username;
  std::string LanguageCode;
  bool IsPremium = false;
  bool AddedToAttachmentMenu = false;
  bool CanJoinGroups = false;
  bool CanReadAllGroupMessages = false;
  bool SupportsInlineQueries = false;
  bool CanConnectToBusiness = false;
  bool HasMainWebApp = false;
};

// Members have defaults, so an unfilled Chat reads as ID 0 with empty strings. Where a record
// holds it without an optional, ID 0 is the sign that no chat was filled in.
struct Chat {
  int64_t ID = 0;
  std::string Type;
  std::string Title;
  std::string Username;
  std::string FirstName;
  std::string LastName;
  bool IsForum = false;
};

struct PhotoSize {
  std::string FileID;
  std::string FileUniqueID;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t FileSize = 0;
};

struct Message {
  int64_t MessageID = 0;
  int64_t MessageThreadID = 0;
  // The types here are qualified because the member Chat below takes the name of the type Chat
  // inside this struct.
  std::optional<tessera::User> From;
  std::optional<tessera::Chat> SenderChat;  // set when sent on behalf of a chat
  std::optional<tessera::Chat> Chat;
  std::string Text;
  std::vector<PhotoSize> Photo;
  std::string Caption;
  // A record cannot contain an optional of its own unfinished type, so the replied-to message sits
  // behind a pointer, null by default. Copies of a Message share that one object, and const keeps
  // one holder from changing it for the others.
  std::shared_ptr<const tessera::Message> ReplyToMessage;
};

struct MessageEntity {
  std::string Type;
  // The Bot API counts Offset and Length in UTF-16 code units, not in bytes of the UTF-8 text. An
  // emoji outside the basic plane counts 2 here but takes 4 bytes in a std::string, so convert
  // before slicing.
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string URL;
  std::optional<tessera::User> User;
  std::string Language;
  std::string CustomEmojiID;
};

struct InaccessableMessage {
  tessera::Chat Chat;
  int64_t MessageID = 0;
  int64_t Date = 0;
};

// The message of a callback query: the fields of Message and of
// InaccessableMessage, decoded from the one object.
struct MaybeInaccessibleMessage : tessera::Message {
  int64_t Date = 0;
};

struct CallbackQuery {
  std::string ID;
  tessera::User From;
  // Test this before use, since a query can come without a message, while From is held directly.
  std::optional<MaybeInaccessibleMessage> Message;
  std::string Data;
};

struct BusinessConnection {
  std::string ID;
  tessera::User User;
  int64_t UserChatID = 0;
  int64_t Date = 0;
  bool CanReply = false;
  bool IsEnabled = false;
};

// Holds the kind alone, so reactions with two different emoji look the same here.
struct ReactionType {
  std::string Type;
};

struct ReactionCount {
  ReactionType Type;
  int64_t TotalCount = 0;
};

struct MessageReactionUpdated {
  tessera::Chat Chat;
  int64_t MessageID = 0;
  std::optional<tessera::User> User;
  // Not an optional, unlike User: when no chat acted it keeps its defaults, so check ActorChat.ID
  // against 0.
  tessera::Chat ActorChat;
  int64_t Date = 0;
  std::vector<ReactionType> OldReaction;
  std::vector<ReactionType> NewReaction;
};

struct MessageReactionCountUpdated {
  tessera::Chat Chat;
  int64_t MessageID = 0;
  int64_t Date = 0;
  std::vector<ReactionCount> Reactions;
};

struct InlineKeyboardButton {
  std::string Text;
  std::string URL;
  // Comes back as CallbackQuery::Data when the button is pressed. A button carries either this or
  // URL; the empty one counts as unset.
  std::string CallbackData;
};

struct InlineKeyboardMarkup {
  // The outer vector holds rows from top to bottom, the inner one a row's buttons from left to
  // right: {{a, b}, {c}} shows a and b side by side with c below.
  std::vector<std::vector<InlineKeyboardButton>> InlineKeyboard;
};

struct LinkPreviewOptions {
  bool IsDisabled = false;
  std::string URL;
  bool PreferSmallMedia = false;
  bool PreferLargeMedia = false;
  bool ShowAboveText = false;
};

struct ReplyParameters {
  int64_t MessageID = 0;
  int64_t ChatID = 0;
  bool AllowSendingWithoutReply = false;
  std::string Quote;
  std::string QuoteParsingMode;
  std::vector<MessageEntity> QuoteEntities;
  int64_t QuotePosition = 0;
};

// The Bot API's parse mode; the system sends only "Markdown".
using ParseMode = std::string;
inline const ParseMode kParseModeMarkdown = "Markdown";

// Parameters of sendMessage.
struct SendMessageP {
  std::string BusinessConnectionID;
  int64_t ChatID = 0;
  int64_t MessageThreadID = 0;
  std::string Text;
  tessera::ParseMode ParseMode;
  std::vector<MessageEntity> Entities;
  std::optional<tessera::LinkPreviewOptions> LinkPreviewOptions;
  bool DisableNotifications = false;
  bool ProtectContent = false;
  bool AllowPaidBroadcast = false;
  std::string MessageEffectID;
  std::optional<tessera::ReplyParameters> ReplyParameters;
  std::optional<tessera::InlineKeyboardMarkup> InlineKeyboardMarkup;
};

// Parameters of sendPhoto; Photo is a Bot API file id.
struct SendPhotoP {
  std::string BusinessConnectionID;
  int64_t ChatID = 0;
  int64_t MessageThreadID = 0;
  // Parameters travel as JSON, so this cannot carry image bytes; PhotoSize::FileID of a received
  // photo fits here.
  std::string Photo;
  std::string Caption;
  tessera::ParseMode ParseMode;
  std::vector<MessageEntity> CaptionEntities;
  bool ShowCaptionAboveMedia = false;
  bool HasSpoiler = false;
  bool DisableNotifications = false;
  bool ProtectContent = false;
  bool AllowPaidBroadcast = false;
  std::string MessageEffectID;
};

// The Bot API fills at most one of the optionals per update, so a reader finds the kind by testing
// which is set. UpdateID drives the polling offset: asking for the highest received ID plus 1
// confirms the earlier ones.
struct Update {
  int64_t UpdateID = 0;
  std::optional<tessera::Message> Message;
  std::optional<tessera::Message> EditedMessage;
  std::optional<tessera::Message> ChannelPost;
  std::optional<tessera::Message> EditedChannelPost;
  std::optional<tessera::BusinessConnection> BusinessConnection;
  std::optional<tessera::Message> BusinessMessage;
  std::optional<tessera::Message> EditedBusinessMessage;
  std::optional<tessera::Message> DeletedBusinessMessage;
  std::optional<MessageReactionUpdated> MessageReaction;
  std::optional<MessageReactionCountUpdated> MessageReactionCount;
  std::optional<tessera::CallbackQuery> CallbackQuery;
};

// An update as it was decoded, read-only and shared by everything that handles
// it (the intake's queue, the dispatcher, every context and task made for it):
// decoded once, never copied.
using SharedUpdate = std::shared_ptr<const Update>;

}  // namespace tessera
