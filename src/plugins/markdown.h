// Escaping of stored values (names, greetings, fandoms, error messages) for the
// Bot API's legacy Markdown, so a value holding a mark cannot open an entity.
#pragma once

#include <string>
#include <string_view>

namespace plugins {

// For text outside an entity: a backslash before each '_', '*', '`' and '['.
std::string EscapeMarkdown(std::string_view text);

// For text inside a *bold* entity: each '*' becomes "*\**" (close the entity,
// an escaped mark, reopen it); nothing else is special there.
std::string EscapeMarkdownBold(std::string_view text);

}  // namespace plugins
