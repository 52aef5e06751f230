/*
 * Both functions copy the text byte by byte; the marks are ASCII, so multibyte UTF-8 characters
 * pass through intact.
 */
#include "plugins/markdown.h"

namespace plugins {

std::string EscapeMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '_' || c == '*' || c == '`' || c == '[') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string EscapeMarkdownBold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '*') {
      // Inside bold, a*b becomes a*\**b.
      out += "*\\**";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace plugins
