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
  std::optional<tessera::User> From;
  std::optional<tessera::Chat> Chat;
  std::string Text;
  std::vector<PhotoSize> Photo;
  std::string Caption;
  std::shared_ptr<const tessera::Message> ReplyToMessage;
};

struct CallbackQuery {
  std::string ID;
  tessera::User From;
  std::string Data;
  // The callback's message (MaybeInaccessibleMessage) and the other records of
  // an update are declared below by the Bot API client.
};

// The records still to come here (filled in with the client): MessageEntity,
// MaybeInaccessibleMessage, InaccessableMessage, BusinessConnection,
// MessageReactionUpdated, MessageReactionCountUpdated, ReactionType,
// ReactionCount, InlineKeyboardMarkup, InlineKeyboardButton,
// LinkPreviewOptions, ReplyParameters, SendMessageP, SendPhotoP.

struct Update {
  int64_t UpdateID = 0;
  std::optional<tessera::Message> Message;
  std::optional<tessera::Message> EditedMessage;
  std::optional<tessera::Message> ChannelPost;
  std::optional<tessera::Message> EditedChannelPost;
  std::optional<tessera::Message> BusinessMessage;
  std::optional<tessera::Message> EditedBusinessMessage;
  std::optional<tessera::Message> DeletedBusinessMessage;
  std::optional<tessera::CallbackQuery> CallbackQuery;
  // BusinessConnection, MessageReaction, MessageReactionCount: added with the client.
};

}  // namespace tessera
