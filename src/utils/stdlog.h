// Start-up's own messages, before the bot's loggers exist: one line on standard
// error in the form "YYYY/MM/DD hh:mm:ss text" (local time), in one write.
// Line breaks inside text are folded into blanks.
#pragma once

#include <string_view>

namespace utils {

void StdLog(std::string_view text);

}  // namespace utils
