// Start-up's own messages, before the bot's loggers exist: one line on standard
// error in the form "YYYY/MM/DD hh:mm:ss text" (local time), in one write.
// Line breaks inside text are folded into blanks; registered secrets
// (utils/secrets.h) are masked.
#pragma once

#include <string_view>

namespace utils {

void StdLog(std::string_view text);

// A start-up refusal: the line, then the process ends with status 1 at once.
// std::exit would run the destructors of static objects that threads still
// running use, and can end in a signal instead.
[[noreturn]] void StdLogAndExit(std::string_view text);

}  // namespace utils
