// What a typed line becomes before it is sent as a message: valid UTF-8
// (a terminal may cut a pasted line inside a letter) and texts no longer than
// the Bot API lets a message be, split the way Telegram's apps split them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace botsim {

// The longest message text, in UTF-16 code units, as Telegram counts it.
inline constexpr size_t kMaxMessageUnits = 4096;

// `text` with every ill-formed part (a stray or missing continuation byte, an
// overlong form, a surrogate, a value past U+10FFFF) replaced by U+FFFD, one
// for each maximal ill-formed subpart; `replaced` counts them.
std::string ValidUtf8(std::string_view text, size_t* replaced = nullptr);

// Valid UTF-8 `text` cut into pieces of at most `maxUnits` UTF-16 code units,
// never inside a character; preferably after the last space or line break of
// a piece's second half. An empty text is one empty piece.
std::vector<std::string> SplitMessage(const std::string& text, size_t maxUnits = kMaxMessageUnits);

}  // namespace botsim
