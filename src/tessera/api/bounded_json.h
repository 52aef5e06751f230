// JSON text read from outside, looked at before it is parsed: its nesting
// depth, the raw bytes of an object's top-level members and of an array's
// elements, and a short printable prefix for log lines. Every function here
// is one loop over the bytes (no recursion, no tree), so any depth of input
// costs a bounded stack; the parser and the record decoders, which walk a
// tree, only ever see text that is within the bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/api/json.h"
#include "utils/error.h"

namespace tessera {

// The deepest nesting of objects and arrays accepted in anything the bot
// reads: Telegram's updates are a few levels deep, a getUpdates answer adds two.
inline constexpr size_t kMaxJsonDepth = 64;

// True when no object or array in text is nested deeper than maxDepth levels
// (brackets inside strings do not count). Malformed text may pass: the
// parser refuses it afterwards.
bool WithinDepth(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// The text parsed, or an error when it is nested too deep (checked before
// parsing) or does not parse.
utils::Result<JsonMap> ParseBounded(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// The top-level members of the object text holds: each key (as written
// between its quotes, escapes left as they are) and the raw bytes of its value.
// Nothing when text is no well-delimited object.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> TopLevelMembers(std::string_view text);

// The raw bytes of each element of the array text holds; nothing when text is
// no well-delimited array.
std::optional<std::vector<std::string_view>> ArrayElements(std::string_view text);

// The raw bytes of the value of the top-level key in the object text holds.
std::optional<std::string_view> TopLevelValue(std::string_view text, std::string_view key);

// The raw bytes of the value of the last top-level member named key in the
// object text holds, as the parser would read it: nothing when text is no
// well-delimited object, when no key is written so, or when any top-level key
// holds an escape (it might read as key once parsed). Makes no copies.
std::optional<std::string_view> LastPlainTopLevelValue(std::string_view text, std::string_view key);

// At most maxBytes of raw as a log line may show it: valid UTF-8 is kept,
// control characters and bytes of broken sequences become \xNN, and a cut
// text ends in "...". The result is at most 4 x maxBytes + 3 bytes long.
std::string ShownPrefix(std::string_view raw, size_t maxBytes);

}  // namespace tessera
