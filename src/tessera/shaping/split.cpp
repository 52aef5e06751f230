#include "tessera/shaping/split.h"

#include <algorithm>
#include <optional>

namespace tessera {

size_t CodePointLength(std::string_view s, size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  size_t n = 1;
  if (c >= 0xF0) {
    n = 4;
  } else if (c >= 0xE0) {
    n = 3;
  } else if (c >= 0xC0) {
    n = 2;
  }
  return std::min(n, s.size() - at);
}

namespace {

// One unit of the text for splitting: a character, an escape, or a whole entity.
struct Segment {
  size_t begin = 0;
  size_t end = 0;
  size_t units = 0;
  bool lineBreak = false;
  bool blank = false;
  // Entities only: their marks and the bytes between them.
  bool entity = false;
  std::string open, close;
  size_t innerBegin = 0, innerEnd = 0;
};

size_t Utf16Units(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size(); i += CodePointLength(s, i)) {
    units += static_cast<unsigned char>(s[i]) >= 0xF0 ? 2 : 1;
  }
  return units;
}

bool IsEscapable(char c) { return c == '_' || c == '*' || c == '`' || c == '['; }

Segment Character(std::string_view text, size_t at) {
  Segment s;
  s.begin = at;
  s.end = at + CodePointLength(text, at);
  s.units = Utf16Units(text.substr(at, s.end - at));
  s.lineBreak = text[at] == '\n';
  s.blank = text[at] == ' ';
  return s;
}

// The entity starting at `at` (a mark), when it is closed; legacy Markdown has
// no nesting and no escapes inside an entity.
std::optional<Segment> Entity(std::string_view text, size_t at) {
  Segment s;
  s.entity = true;
  s.begin = at;
  const char c = text[at];
  if (c == '*' || c == '_' || c == '`') {
    const std::string mark = (c == '`' && text.substr(at, 3) == "```") ? "```" : std::string(1, c);
    const size_t end = text.find(mark, at + mark.size());
    if (end == std::string_view::npos) return std::nullopt;
    s.open = s.close = mark;
    s.innerBegin = at + mark.size();
    s.innerEnd = end;
    s.end = end + mark.size();
  } else if (c == '[') {
    const size_t close = text.find(']', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    s.open = "[";
    s.innerBegin = at + 1;
    s.innerEnd = close;
    s.end = close + 1;
    if (s.end < text.size() && text[s.end] == '(') {
      const size_t paren = text.find(')', s.end + 1);
      if (paren == std::string_view::npos) return std::nullopt;
      s.end = paren + 1;
    }
    s.close = std::string(text.substr(close, s.end - close));
  } else {
    return std::nullopt;
  }
  s.units = Utf16Units(text.substr(s.innerBegin, s.innerEnd - s.innerBegin));
  return s;
}

// Hands the text's segments in order to visit until it returns false. A mark
// that opens no closed entity counts as a character (the Bot API would refuse
// such a text; its plain resend is shorter).
template <class Visit>
void EachSegment(std::string_view text, bool markdown, Visit visit) {
  size_t i = 0;
  while (i < text.size()) {
    if (markdown && text[i] == '\\' && i + 1 < text.size() && IsEscapable(text[i + 1])) {
      Segment s;
      s.begin = i;
      s.end = i + 2;
      s.units = 1;
      if (!visit(s)) return;
      i += 2;
      continue;
    }
    if (markdown) {
      if (auto e = Entity(text, i)) {
        if (!visit(*e)) return;
        i = e->end;
        continue;
      }
    }
    const Segment c = Character(text, i);
    if (!visit(c)) return;
    i = c.end;
  }
}

// Where to cut the bytes [from, to) of text so that the head fits into limit:
// after the last line break, else after the last blank, else at a character.
size_t CutInside(std::string_view text, size_t from, size_t to, size_t limit) {
  size_t units = 0, lastBreak = 0, lastBlank = 0, lastFit = from;
  for (size_t i = from; i < to;) {
    const size_t n = CodePointLength(text, i);
    const size_t u = Utf16Units(text.substr(i, n));
    if (units + u > limit) break;
    units += u;
    i += n;
    lastFit = i;
    if (text[i - n] == '\n') lastBreak = i;
    if (text[i - n] == ' ') lastBlank = i;
  }
  if (lastFit == to) return to;
  if (lastBreak > from) return lastBreak;
  if (lastBlank > from) return lastBlank;
  return lastFit > from ? lastFit : from + CodePointLength(text, from);
}

std::string WithoutTrailingBreaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

bool ShowsNothing(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
}

}  // namespace

size_t ShownUnits(std::string_view text, bool markdown) {
  if (!markdown) return Utf16Units(text);
  size_t units = 0;
  EachSegment(text, true, [&](const Segment& s) {
    units += s.units;
    return true;
  });
  return units;
}

std::pair<std::string, std::string> SplitHead(std::string_view text, bool markdown, size_t limit) {
  limit = std::max<size_t>(limit, 2);  // room for one character of two units
  size_t units = 0, lastBreak = 0, lastBlank = 0;
  std::optional<Segment> over;  // the first segment past the limit
  EachSegment(text, markdown, [&](const Segment& s) {
    if (units + s.units > limit) {
      over = s;
      return false;
    }
    units += s.units;
    if (s.lineBreak) lastBreak = s.end;
    if (s.blank) lastBlank = s.end;
    return true;
  });
  if (over) {
    const Segment& s = *over;
    size_t cut = lastBreak > 0 ? lastBreak : lastBlank > 0 ? lastBlank : s.begin;
    if (cut == 0 && !s.entity) cut = s.end;  // cannot happen with limit >= 2; never an empty head
    if (cut > 0) return {WithoutTrailingBreaks(text.substr(0, cut)), std::string(text.substr(cut))};
    // An entity that alone is longer than limit, at the start: cut inside it.
    const size_t at = CutInside(text, s.innerBegin, s.innerEnd, limit);
    std::string head = s.open + std::string(text.substr(s.innerBegin, at - s.innerBegin)) + s.close;
    std::string rest =
        s.open + std::string(text.substr(at, s.innerEnd - at)) + s.close + std::string(text.substr(s.end));
    return {std::move(head), std::move(rest)};
  }
  return {std::string(text), std::string()};
}

std::vector<std::string> SplitText(std::string_view text, bool markdown, size_t limit) {
  std::vector<std::string> pieces;
  std::string rest(text);
  while (!rest.empty()) {
    auto [head, tail] = SplitHead(rest, markdown, limit);
    if (!ShowsNothing(head)) pieces.push_back(std::move(head));
    rest = std::move(tail);
  }
  return pieces;
}

std::string StripMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && IsEscapable(text[i + 1])) {
      out.push_back(text[++i]);
      continue;
    }
    if (c == '*' || c == '_' || c == '`') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace tessera
