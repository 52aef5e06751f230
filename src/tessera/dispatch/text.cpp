#include "tessera/dispatch/text.h"

#include <cstdint>

namespace tessera {
namespace {

bool IsSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point that starts at s[i] and its length in bytes; a malformed
// sequence reads as one byte that is no white space.
uint32_t DecodeAt(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need = 0;
  uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    return 0xFFFD;
  }
  if (i + need >= s.size()) return 0xFFFD;
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are malformed too.
  static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[need] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0xFFFD;
  len = need + 1;
  return cp;
}

}  // namespace

std::string TrimSpace(std::string_view s) { return std::string(TrimmedSpace(s)); }

std::string_view TrimmedSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!IsSpace(DecodeAt(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    uint32_t cp = DecodeAt(s, start, len);
    if (start + len != end || !IsSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string> SplitArgs(const std::string& s) {
  std::vector<std::string> args;
  if (s.empty()) return args;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(' ', start);
    if (at == std::string::npos) {
      args.push_back(s.substr(start));
      return args;
    }
    args.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace tessera
