// The Bot API's parse modes as the merging of replies needs them: how long a
// text is as shown (after the marks are parsed away), whether a legacy
// Markdown text parses, and a player's first name as a tg://user?id= mention
// written for each mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessera {

enum class Markup {
  kNone,        // no parse_mode
  kMarkdown,    // "Markdown", the legacy one
  kMarkdownV2,  // "MarkdownV2"
  kHtml,        // "HTML"
  kUnknown,     // anything else: such a reply is sent as it stands, never merged
};

// The mode a parse_mode names (the Bot API reads it without regard to case).
Markup MarkupOf(std::string_view parseMode);

// UTF-16 code units of the text as shown: marks, tags and link targets do not
// count, an escape or an HTML character reference counts as what it stands for.
size_t UnitsShown(std::string_view text, Markup markup);

// Whether the Bot API's legacy Markdown parser accepts the text: every entity
// it opens is closed. A text that does not parse is never merged with others.
bool LegacyMarkdownParses(std::string_view text);

// A text_link entity over UTF-16 units of a message without parse mode.
struct TextLink {
  size_t offset = 0;
  size_t length = 0;
  std::string url;
};

// A player's first name as a mention in markup. Written into the text for the
// three parse modes; without one, the plain name and the link to lay over it.
struct Mention {
  std::string text;              // as it goes into the message
  size_t units = 0;              // UTF-16 units it shows
  std::optional<TextLink> link;  // kNone: offset 0, to be moved to where the text lands
};
Mention MentionOf(int64_t playerId, std::string_view firstName, Markup markup);

}  // namespace tessera
