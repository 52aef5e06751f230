#include "tests/support/legacy_markdown.h"

#include <string>

namespace testsupport {
namespace {

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

utils::Error CantFindEnd(size_t offset) {
  return utils::Error("Bad Request: can't parse entities: Can't find end of the entity starting at byte offset " +
                      std::to_string(offset));
}

}  // namespace

utils::Result<MarkdownText> ParseLegacyMarkdown(std::string_view text) {
  MarkdownText out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() &&
        (text[i + 1] == '_' || text[i + 1] == '*' || text[i + 1] == '`' || text[i + 1] == '[')) {
      out.plain.push_back(text[i + 1]);
      out.terminal.push_back(text[i + 1]);
      i += 2;
      continue;
    }
    if (c == '*' || c == '_') {
      // No escaping and no nesting inside an entity: it ends at the next same mark.
      const size_t end = text.find(c, i + 1);
      if (end == std::string_view::npos) return {{}, CantFindEnd(i)};
      const std::string_view inner = text.substr(i + 1, end - i - 1);
      out.plain.append(inner);
      out.terminal.append(c == '*' ? kBold : kItalic).append(inner).append(kReset);
      i = end + 1;
      continue;
    }
    if (c == '`') {
      const bool pre = text.substr(i, 3) == "```";
      const std::string_view mark = pre ? "```" : "`";
      const size_t end = text.find(mark, i + mark.size());
      if (end == std::string_view::npos) return {{}, CantFindEnd(i)};
      const std::string_view inner = text.substr(i + mark.size(), end - i - mark.size());
      out.plain.append(inner);
      out.terminal.append(inner);
      i = end + mark.size();
      continue;
    }
    if (c == '[') {
      const size_t close = text.find(']', i + 1);
      if (close == std::string_view::npos) return {{}, CantFindEnd(i)};
      const std::string_view label = text.substr(i + 1, close - i - 1);
      size_t next = close + 1;
      if (next < text.size() && text[next] == '(') {
        const size_t paren = text.find(')', next + 1);
        if (paren == std::string_view::npos) return {{}, CantFindEnd(i)};
        next = paren + 1;
      }
      out.plain.append(label);
      out.terminal.append(label);
      i = next;
      continue;
    }
    out.plain.push_back(c);
    out.terminal.push_back(c);
    ++i;
  }
  return {std::move(out), std::nullopt};
}

}  // namespace testsupport
