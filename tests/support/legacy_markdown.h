// The Bot API's legacy Markdown as the fake Bot API and the simulator apply it:
// a text the real Bot API would refuse is refused here too, with its message.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace testsupport {

struct MarkdownText {
  std::string plain;     // the text as the chat shows it, marks removed
  std::string terminal;  // the same with bold/italic as ECMA-48 sequences
};

// Parses text the way the Bot API parses parse_mode "Markdown". The error's
// message reads like the Bot API's: "Bad Request: can't parse entities: ...".
utils::Result<MarkdownText> ParseLegacyMarkdown(std::string_view text);

}  // namespace testsupport
