// Long replies: the Bot API refuses a text over 4096 and a caption over 1024
// characters, counted in UTF-16 code units of the text as shown (after the
// Markdown marks are parsed away). Texts are split at line breaks, never
// inside a Markdown entity; and the plain form of a text whose Markdown the
// Bot API refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera {

inline constexpr size_t kMaxTextUnits = 4096;
inline constexpr size_t kMaxCaptionUnits = 1024;

// Bytes of the UTF-8 sequence starting at `at` (cut at the end of s; a stray
// continuation byte counts as one).
size_t CodePointLength(std::string_view s, size_t at);

// The length the Bot API counts: UTF-16 code units of the shown text. With
// markdown, the legacy Markdown marks and escapes do not count.
size_t ShownUnits(std::string_view text, bool markdown);

// The longest head of text that fits into limit, cut after a line break when
// one fits, else after a blank, else before the entity or character that does
// not fit; an entity longer than limit on its own is cut inside and its marks
// closed and opened again around the cut. Returns head and rest; rest is empty
// when the whole text fits.
std::pair<std::string, std::string> SplitHead(std::string_view text, bool markdown, size_t limit);

// The whole text as pieces of at most limit, in order; pieces that would show
// nothing (only blanks and line breaks) are left out.
std::vector<std::string> SplitText(std::string_view text, bool markdown, size_t limit = kMaxTextUnits);

// The text with its Markdown marks removed and its escapes undone: what to
// send without a parse mode when the Bot API could not parse it.
std::string StripMarkdown(std::string_view text);

}  // namespace tessera
