#include "tessera/api/bounded_json.h"

#include <cstdio>

namespace tessera {
namespace {

constexpr size_t kNone = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i;
}

// From the opening quote at i to just past the closing one; kNone when it never closes.
size_t SkipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return kNone;
}

// From the first byte of a value at i to just past its last; kNone when it
// does not end. Containers are skipped by counting their brackets.
size_t SkipValue(std::string_view text, size_t i) {
  if (i >= text.size()) return kNone;
  const char first = text[i];
  if (first == '"') return SkipString(text, i);
  if (first == '{' || first == '[') {
    size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        i = SkipString(text, i);
        if (i == kNone) return kNone;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kNone;
  }
  const size_t start = i;
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}') ++i;
  return i == start ? kNone : i;
}

// Calls each(start, end) for every comma-separated item between the brackets
// open and close around text (with member true, each item is `"key": value`
// and each(keyStart, keyEnd) comes first). False when text is not so made.
template <class F>
bool ForEachItem(std::string_view text, char open, char close, bool member, F each) {
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != open) return false;
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == close) return SkipSpace(text, i + 1) == text.size();
  for (;;) {
    std::string_view key;
    if (member) {
      if (i >= text.size() || text[i] != '"') return false;
      const size_t keyEnd = SkipString(text, i);
      if (keyEnd == kNone) return false;
      key = text.substr(i + 1, keyEnd - i - 2);
      i = SkipSpace(text, keyEnd);
      if (i >= text.size() || text[i] != ':') return false;
      i = SkipSpace(text, i + 1);
    }
    const size_t end = SkipValue(text, i);
    if (end == kNone) return false;
    each(key, text.substr(i, end - i));
    i = SkipSpace(text, end);
    if (i >= text.size()) return false;
    if (text[i] == close) return SkipSpace(text, i + 1) == text.size();
    if (text[i] != ',') return false;
    i = SkipSpace(text, i + 1);
  }
}

// The length of the valid UTF-8 sequence at the start of s; 0 when it is none.
size_t Utf8Sequence(std::string_view s) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(0);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < low || b(1) > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool WithinDepth(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

utils::Result<JsonMap> ParseBounded(std::string_view text, size_t maxDepth) {
  if (!WithinDepth(text, maxDepth)) {
    return {JsonMap(), utils::Error("nesting deeper than " + std::to_string(maxDepth) + " levels")};
  }
  try {
    return {JsonMap::parse(text), utils::Ok()};
  } catch (const std::exception& e) {
    return {JsonMap(), utils::Error(e.what())};
  }
}

std::optional<std::vector<std::pair<std::string_view, std::string_view>>> TopLevelMembers(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  const bool ok = ForEachItem(text, '{', '}', true,
                              [&](std::string_view key, std::string_view value) { members.emplace_back(key, value); });
  if (!ok) return std::nullopt;
  return members;
}

std::optional<std::vector<std::string_view>> ArrayElements(std::string_view text) {
  std::vector<std::string_view> elements;
  const bool ok =
      ForEachItem(text, '[', ']', false, [&](std::string_view, std::string_view value) { elements.push_back(value); });
  if (!ok) return std::nullopt;
  return elements;
}

std::optional<std::string_view> TopLevelValue(std::string_view text, std::string_view key) {
  auto members = TopLevelMembers(text);
  if (!members) return std::nullopt;
  for (const auto& [k, v] : *members) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string_view> LastPlainTopLevelValue(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  bool escaped = false;
  const bool ok = ForEachItem(text, '{', '}', true, [&](std::string_view k, std::string_view value) {
    if (k.find('\\') != std::string_view::npos) escaped = true;
    if (k == key) found = value;
  });
  if (!ok || escaped) return std::nullopt;
  return found;
}

std::string ShownPrefix(std::string_view raw, size_t maxBytes) {
  std::string out;
  size_t i = 0;
  const std::string_view head = raw.substr(0, maxBytes);
  while (i < head.size()) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += head[i++];
      continue;
    }
    if (c >= 0x80) {
      const size_t n = Utf8Sequence(head.substr(i));
      if (n > 0) {
        out.append(head.substr(i, n));
        i += n;
        continue;
      }
      // A sequence cut by maxBytes ends the prefix; a broken one is shown as bytes.
      if (Utf8Sequence(raw.substr(i)) > 0) break;
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
    ++i;
  }
  if (i < raw.size()) out += "...";
  return out;
}

}  // namespace tessera
