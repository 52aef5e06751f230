// Commands addressed to a bot, the Bot API's convention for the "/" prefix: in
// a group, "/word@name" is meant for the bot whose username is name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessera {

// The prefix whose commands may be addressed to a bot.
inline constexpr std::string_view kAddressedCommandPrefix = "/";

// rest is a message's text after the "/" prefix, trimmed. When its first word
// ends in "@name": rest without the "@name" when name is ownUsername (letters'
// case aside), nothing when it names another bot. Otherwise rest as it is.
std::optional<std::string> OwnCommand(const std::string& rest, std::string_view ownUsername);

// Usernames compared as Telegram does: ASCII letters' case aside.
bool SameUsername(std::string_view a, std::string_view b);

}  // namespace tessera
