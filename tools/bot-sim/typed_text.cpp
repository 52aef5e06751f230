#include "tools/bot-sim/typed_text.h"

#include <algorithm>

namespace botsim {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the character that starts with byte `lead`, 0 when no character starts so.
size_t LeadLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string ValidUtf8(std::string_view text, size_t* replaced) {
  std::string out;
  out.reserve(text.size());
  size_t bad = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = LeadLength(lead);
    if (length == 1) {
      out.push_back(text[i++]);
      continue;
    }
    if (length == 0) {
      out.append(kReplacement);
      ++bad;
      ++i;
      continue;
    }
    // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    size_t j = i + 1;
    while (j < text.size() && j - i < length) {
      const auto c = static_cast<unsigned char>(text[j]);
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
    }
    if (j - i == length) {
      out.append(text.substr(i, length));
    } else {
      out.append(kReplacement);
      ++bad;
    }
    i = j;
  }
  if (replaced != nullptr) *replaced = bad;
  return out;
}

std::vector<std::string> SplitMessage(const std::string& text, size_t maxUnits) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t units = 0;
    size_t i = start;
    size_t lastBreak = std::string::npos;  // just after a space or line break
    while (i < text.size()) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const size_t u = length == 4 ? 2 : 1;  // past U+FFFF: a surrogate pair
      if (units + u > maxUnits) break;
      units += u;
      i += length;
      if (lead == ' ' || lead == '\n') lastBreak = i;
    }
    if (i >= text.size()) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    if (i == start) i += std::min(text.size() - start, size_t{4});  // a limit below one character
    if (lastBreak != std::string::npos && lastBreak - start >= (i - start) / 2) i = lastBreak;
    pieces.push_back(text.substr(start, i - start));
    start = i;
  }
}

}  // namespace botsim
