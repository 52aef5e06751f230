// Parse modes: shown lengths, the legacy Markdown check and mentions.
#include "tessera/shaping/markup.h"

#include <algorithm>
#include <cctype>

#include "tessera/shaping/split.h"

namespace tessera {
namespace {

// UTF-16 units of the code point starting at `at`.
size_t UnitsAt(std::string_view s, size_t at) { return static_cast<unsigned char>(s[at]) >= 0xF0 ? 2 : 1; }

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// MarkdownV2: every special character outside code is escaped, so an
// unescaped one is a mark; inside code only ` and \ are escaped.
size_t UnitsMarkdownV2(std::string_view text) {
  size_t units = 0;
  bool lineStart = true;
  std::string_view code;  // the mark that closes the code entity we are in; empty outside
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // An escape is handled before any mark and inside code too, so the escaped character counts
    // and can neither open nor close anything. A backslash that ends the text falls through and
    // counts as itself.
    if (c == '\\' && i + 1 < text.size()) {
      units += UnitsAt(text, i + 1);
      i += 1 + CodePointLength(text, i + 1);
      lineStart = false;
      continue;
    }
    if (c == '`') {
      // Three backticks are tried before one, else a fence would be read as three separate marks.
      const std::string_view mark = text.substr(i, 3) == "```" ? "```" : "`";
      if (code.empty()) {
        code = mark;
      } else if (code == mark) {
        code = {};
      } else {
        // A backtick run that differs from the opening mark is shown text; one byte is taken at a
        // time, so a fence starting at the next byte is still found.
        ++units;
        ++i;
        continue;
      }
      i += mark.size();
      continue;
    }
    if (code.empty()) {
      // Double marks such as __ and || need no case of their own, as each byte is dropped in turn.
      // A '!' is a mark only before '[', which the next turn drops.
      if ((c == '>' && lineStart) || c == '*' || c == '_' || c == '~' || c == '|' || c == '[' ||
          (c == '!' && i + 1 < text.size() && text[i + 1] == '[')) {
        ++i;
        continue;
      }
      if (c == ']') {
        ++i;
        if (i < text.size() && text[i] == '(') {
          // The link's target: up to the unescaped ')'.
          for (++i; i < text.size() && text[i] != ')'; ++i) {
            // Steps over an escaped character, so an escaped ')' does not end the target. Without
            // a closing ')' i ends past the text, which the outer loop takes as its end.
            if (text[i] == '\\') ++i;
          }
          ++i;
        }
        lineStart = false;
        continue;
      }
    }
    units += UnitsAt(text, i);
    lineStart = c == '\n';
    i += CodePointLength(text, i);
  }
  return units;
}

// The character an HTML reference stands for counts once (twice beyond U+FFFF).
std::optional<size_t> ReferenceUnits(std::string_view ref) {
  if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "quot") return 1;
  if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
  const bool hex = ref[1] == 'x' || ref[1] == 'X';
  const std::string_view digits = ref.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char d : digits) {
    const auto u = static_cast<unsigned char>(d);
    if (!(hex ? std::isxdigit(u) : std::isdigit(u))) return std::nullopt;
    const unsigned long digit = std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10;
    value = value * (hex ? 16 : 10) + digit;
    // Checked after each digit, so value stays small enough that a long run of digits cannot
    // overflow. "#x1F600" gives 2, "#65" gives 1.
    if (value > 0x10FFFF) return std::nullopt;
  }
  return value > 0xFFFF ? 2 : 1;
}

// Tags are skipped whole and references counted as one character: "a&lt;b" gives 3. A '<' with no
// '>' after it, or an '&' that starts no known reference, counts as plain text.
size_t UnitsHtml(std::string_view text) {
  size_t units = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '<') {
      const size_t close = text.find('>', i);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    if (c == '&') {
      const size_t semi = text.find(';', i);
      // Bounds the reference to nine characters between '&' and ';', so a distant semicolon is not
      // taken for its end.
      if (semi != std::string_view::npos && semi - i <= 10) {
        if (auto u = ReferenceUnits(text.substr(i + 1, semi - i - 1))) {
          units += *u;
          i = semi + 1;
          continue;
        }
      }
    }
    units += UnitsAt(text, i);
    i += CodePointLength(text, i);
  }
  return units;
}

// The first name as a mention shows it: control characters as blanks, blanks
// at the ends trimmed; the player's id when nothing is left.
std::string ShownName(int64_t playerId, std::string_view firstName) {
  std::string name;
  // The cast matters: where char is signed, the bytes of a multi-byte UTF-8 character are negative
  // and would turn into blanks.
  for (char c : firstName) name.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  const size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) return std::to_string(playerId);
  name.erase(0, first);
  // A non-blank character is known to be left here, so the search cannot come back empty.
  name.erase(name.find_last_not_of(' ') + 1);
  return name;
}

}  // namespace

Markup MarkupOf(std::string_view parseMode) {
  if (parseMode.empty()) return Markup::kNone;
  if (EqualsIgnoringCase(parseMode, "Markdown")) return Markup::kMarkdown;
  if (EqualsIgnoringCase(parseMode, "MarkdownV2")) return Markup::kMarkdownV2;
  if (EqualsIgnoringCase(parseMode, "HTML")) return Markup::kHtml;
  return Markup::kUnknown;
}

size_t UnitsShown(std::string_view text, Markup markup) {
  switch (markup) {
    case Markup::kMarkdown:
      return ShownUnits(text, true);
    case Markup::kMarkdownV2:
      return UnitsMarkdownV2(text);
    case Markup::kHtml:
      return UnitsHtml(text);
    case Markup::kNone:
    case Markup::kUnknown:
      break;
  }
  // An unknown mode is measured as plain text, marks included.
  return ShownUnits(text, false);
}

// Walks the text once, jumping from each opening mark past its closing one. "a_b" fails because
// its mark stays open; with a backslash before the underscore it parses.
bool LegacyMarkdownParses(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() &&
        (text[i + 1] == '_' || text[i + 1] == '*' || text[i + 1] == '`' || text[i + 1] == '[')) {
      i += 2;
      continue;
    }
    if (c == '*' || c == '_' || c == '`') {
      // No escapes and no nesting inside an entity: it ends at the next same mark.
      const std::string_view mark = (c == '`' && text.substr(i, 3) == "```") ? "```" : text.substr(i, 1);
      // The search starts after the whole opening mark, so "**" is an empty entity that closes at
      // once. A backslash before the closing mark does not stop it from closing.
      const size_t end = text.find(mark, i + mark.size());
      if (end == std::string_view::npos) return false;
      i = end + mark.size();
      continue;
    }
    if (c == '[') {
      const size_t close = text.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      // The target is optional: "[a]" parses, "[a](b" does not.
      if (i < text.size() && text[i] == '(') {
        const size_t paren = text.find(')', i + 1);
        if (paren == std::string_view::npos) return false;
        i = paren + 1;
      }
      continue;
    }
    ++i;
  }
  return true;
}

Mention MentionOf(int64_t playerId, std::string_view firstName, Markup markup) {
  const std::string name = ShownName(playerId, firstName);
  const std::string url = "tg://user?id=" + std::to_string(playerId);
  Mention m;
  // Escapes and references added to the label below do not change what is shown, so this count
  // holds for every mode but legacy Markdown, which may drop characters and counts again.
  m.units = ShownUnits(name, false);
  switch (markup) {
    case Markup::kMarkdown: {
      // A legacy link's text runs to the first ']' and knows no escapes.
      std::string label;
      for (char c : name) {
        // The name "a]b" becomes the label "ab", 2 units instead of 3.
        if (c != ']') label.push_back(c);
      }
      // A name made only of ']' and blanks would leave a link with nothing to show, so the id
      // stands in, as in ShownName.
      if (label.find_first_not_of(' ') == std::string::npos) label = std::to_string(playerId);
      m.units = ShownUnits(label, false);
      m.text = "[" + label + "](" + url + ")";
      break;
    }
    case Markup::kMarkdownV2: {
      std::string label;
      for (char c : name) {
        // The backslash is in the set itself, or one in the name would escape the character after
        // it. The set is all ASCII, so no byte inside a multi-byte character matches.
        if (std::string_view("_*[]()~`>#+-=|{}.!\\").find(c) != std::string_view::npos) label.push_back('\\');
        label.push_back(c);
      }
      m.text = "[" + label + "](" + url + ")";
      break;
    }
    case Markup::kHtml: {
      std::string label;
      for (char c : name) {
        // The label stands between tags and not in an attribute, so a quote mark can stay as it
        // is.
        if (c == '&') {
          label += "&amp;";
        } else if (c == '<') {
          label += "&lt;";
        } else if (c == '>') {
          label += "&gt;";
        } else {
          label.push_back(c);
        }
      }
      m.text = "<a href=\"" + url + "\">" + label + "</a>";
      break;
    }
    case Markup::kNone:
    case Markup::kUnknown:
      m.text = name;
      // The length is in UTF-16 units, not bytes: a name of one four-byte character gets length 2.
      m.link = TextLink{0, m.units, url};
      break;
  }
  return m;
}

}  // namespace tessera
