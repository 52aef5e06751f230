// The Help plugin: the list of commands for players, the greeting of /start,
// the one-line answer to an unknown command in a private chat, and the command
// menu of Telegram's clients.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tessera/runtime/bot.h"

namespace plugins {

// Registers the plugin "Help" (words "помощь", "help", "команды"), the /start
// greeting (a middleware: "/start" is answered whatever the prefixes) and the
// unknown-command reply.
void RegisterHelp(tessera::Bot& bot);

// When "/" is among the bot's prefixes, registers the ASCII command words and
// their descriptions with setMyCommands. A failure is logged; start-up goes on.
void RegisterCommandMenu(tessera::Bot& bot);

namespace help {

// The help text: a heading, then one line per command, each word after `prefix`.
std::string HelpText(const std::string& prefix);
// The greeting of /start for a player of that first name, followed by the help text.
std::string StartText(const std::string& firstName, const std::string& prefix);
// The reply to an unknown command.
std::string UnknownCommandText(const std::string& prefix);
// The menu of setMyCommands: (ASCII word, Russian description).
std::vector<std::pair<std::string, std::string>> MenuCommands();
// True for "/start" and "/start PAYLOAD" (a deep link), the text trimmed, and
// for "/start@name" (with or without a payload) when name is ownUsername.
bool IsStartCommand(const std::string& text, const std::string& ownUsername);

}  // namespace help
}  // namespace plugins
