// The generic JSON maps the Bot API client works on, and the conversions
// between them and the wire records (keys, omission of empty fields, unknown
// keys ignored on decoding).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/api/types.h"
#include "utils/error.h"

namespace tessera {

// A JSON object with its keys in sorted order; integers stay exact 64-bit values.
using JsonMap = nlohmann::json;

// The empty parameter map (getMe).
inline const JsonMap NO_PARAMS = JsonMap::object();

// Record <-> JSON conversions, found by nlohmann through argument lookup.
void to_json(nlohmann::json& j, const User& v);
void from_json(const nlohmann::json& j, User& v);
void to_json(nlohmann::json& j, const Chat& v);
void from_json(const nlohmann::json& j, Chat& v);
void to_json(nlohmann::json& j, const PhotoSize& v);
void from_json(const nlohmann::json& j, PhotoSize& v);
void to_json(nlohmann::json& j, const Message& v);
void from_json(const nlohmann::json& j, Message& v);
void to_json(nlohmann::json& j, const MessageEntity& v);
void from_json(const nlohmann::json& j, MessageEntity& v);
void to_json(nlohmann::json& j, const InaccessableMessage& v);
void from_json(const nlohmann::json& j, InaccessableMessage& v);
void to_json(nlohmann::json& j, const MaybeInaccessibleMessage& v);
void from_json(const nlohmann::json& j, MaybeInaccessibleMessage& v);
void to_json(nlohmann::json& j, const CallbackQuery& v);
void from_json(const nlohmann::json& j, CallbackQuery& v);
void to_json(nlohmann::json& j, const BusinessConnection& v);
void from_json(const nlohmann::json& j, BusinessConnection& v);
void to_json(nlohmann::json& j, const ReactionType& v);
void from_json(const nlohmann::json& j, ReactionType& v);
void to_json(nlohmann::json& j, const ReactionCount& v);
void from_json(const nlohmann::json& j, ReactionCount& v);
void to_json(nlohmann::json& j, const MessageReactionUpdated& v);
void from_json(const nlohmann::json& j, MessageReactionUpdated& v);
void to_json(nlohmann::json& j, const MessageReactionCountUpdated& v);
void from_json(const nlohmann::json& j, MessageReactionCountUpdated& v);
void to_json(nlohmann::json& j, const InlineKeyboardButton& v);
void from_json(const nlohmann::json& j, InlineKeyboardButton& v);
void to_json(nlohmann::json& j, const InlineKeyboardMarkup& v);
void from_json(const nlohmann::json& j, InlineKeyboardMarkup& v);
void to_json(nlohmann::json& j, const LinkPreviewOptions& v);
void from_json(const nlohmann::json& j, LinkPreviewOptions& v);
void to_json(nlohmann::json& j, const ReplyParameters& v);
void from_json(const nlohmann::json& j, ReplyParameters& v);
void to_json(nlohmann::json& j, const SendMessageP& v);
void from_json(const nlohmann::json& j, SendMessageP& v);
void to_json(nlohmann::json& j, const SendPhotoP& v);
void from_json(const nlohmann::json& j, SendPhotoP& v);
void to_json(nlohmann::json& j, const Update& v);
void from_json(const nlohmann::json& j, Update& v);

// Compact JSON text of the map, keys sorted, "<", ">" and "&" as \u escapes.
utils::Result<std::string> MapToJson(const JsonMap& m);
// The same text appended to out (left as it was on an error).
utils::Status AppendJson(const JsonMap& m, std::string& out);

// The record's JSON form as a generic map (fields omitted when empty are absent).
template <class T>
utils::Result<JsonMap> StructToMap(const T& s) {
  try {
    return {JsonMap(s), utils::Ok()};
  } catch (const std::exception& e) {
    return {JsonMap(), utils::Error(e.what())};
  }
}

// Decodes the map into the record; keys the record does not name are ignored.
template <class T>
utils::Status MapToStruct(const JsonMap& m, T& s) {
  try {
    if (!m.is_object()) return utils::Error("json: cannot unmarshal " + std::string(m.type_name()) + " into an object");
    T decoded{};
    from_json(m, decoded);
    s = std::move(decoded);
    return utils::Ok();
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  }
}

// fn applied to each element of ts, in order.
template <class T, class F>
auto Map(const std::vector<T>& ts, F fn) {
  std::vector<decltype(fn(ts.front()))> out;
  out.reserve(ts.size());
  for (const auto& t : ts) out.push_back(fn(t));
  return out;
}

}  // namespace tessera
