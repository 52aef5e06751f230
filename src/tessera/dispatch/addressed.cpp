// The "@name" after a command word: found, compared and taken away.
#include "tessera/dispatch/addressed.h"

#include <algorithm>
#include <cctype>

namespace tessera {

bool SameUsername(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::optional<std::string> OwnCommand(const std::string& rest, std::string_view ownUsername) {
  // The first word ends at white space (a blank, or the line end of a caption).
  const size_t wordEnd = std::min(rest.find_first_of(" \t\n\r"), rest.size());
  const size_t at = rest.find('@');
  if (at == std::string::npos || at == 0 || at >= wordEnd) return rest;
  const std::string_view name = std::string_view(rest).substr(at + 1, wordEnd - at - 1);
  if (name.empty()) return rest;
  if (ownUsername.empty() || !SameUsername(name, ownUsername)) return std::nullopt;
  return rest.substr(0, at) + rest.substr(wordEnd);
}

}  // namespace tessera
