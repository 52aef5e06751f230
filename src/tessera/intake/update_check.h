// What an update must hold before it is handed on: an update_id and user and
// chat ids of the kind Telegram issues. An update outside them is refused
// (skipped and confirmed), never turned into another player or chat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tessera/api/json.h"
#include "tessera/api/types.h"
#include "utils/error.h"

namespace tessera {

// Telegram's ids all fit a double exactly: |id| < 2^53. Update and user ids
// are positive, chat ids are not zero.
inline constexpr int64_t kMaxTelegramId = (int64_t{1} << 53) - 1;

// The update_id of an undecoded update when it is one Telegram issues.
std::optional<int64_t> UpdateIdOf(const JsonMap& update);
// Its update_id as a log line names it: the number as written (at most 24
// characters), or "without id".
std::string UpdateIdText(const JsonMap& update);

// An error naming the first user or chat id out of range anywhere in update
// (the messages it carries and the messages they reply to included).
utils::Status CheckIds(const Update& update);

}  // namespace tessera
