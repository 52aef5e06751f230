#include "utils/url_password.h"

#include <algorithm>
#include <vector>

namespace utils {
namespace {

constexpr std::string_view kMask = "***";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void ReplaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kMask.size())) {
    text.replace(at, what.size(), kMask);
  }
}

}  // namespace

std::string UrlPassword(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const size_t start = scheme + 3;
  const size_t at = url.rfind('@');
  if (at == std::string::npos || at < start) return {};
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return {};
  return url.substr(colon + 1, at - colon - 1);
}

std::string PercentEncoded(std::string_view text, bool lowerHex) {
  const char* digits = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (Unreserved(byte)) {
      out += c;
      continue;
    }
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
  }
  return out;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string MaskPassword(std::string text, std::string_view password) {
  if (password.empty()) return text;
  const std::string decoded = PercentDecoded(password);
  std::vector<std::string> masked = {std::string(password), decoded, PercentEncoded(password), PercentEncoded(decoded),
                                     PercentEncoded(decoded, true)};
  const size_t wholeForms = masked.size();
  for (std::string_view form : {std::string_view(password), std::string_view(decoded)}) {
    for (size_t start = 0; start < form.size();) {
      size_t end = start;
      while (end < form.size() && Unreserved(static_cast<unsigned char>(form[end]))) ++end;
      if (end > start) masked.emplace_back(form.substr(start, end - start));
      start = end + 1;
    }
  }
  // The whole forms first, then the pieces; longest first within each, so
  // that no shorter text cuts a longer one apart and leaves a rest.
  auto longer = [](const std::string& a, const std::string& b) { return a.size() > b.size(); };
  std::stable_sort(masked.begin(), masked.begin() + static_cast<std::ptrdiff_t>(wholeForms), longer);
  std::stable_sort(masked.begin() + static_cast<std::ptrdiff_t>(wholeForms), masked.end(), longer);
  for (const std::string& form : masked) ReplaceAll(text, form);
  return text;
}

}  // namespace utils
