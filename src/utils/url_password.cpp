#include "utils/url_password.h"

namespace utils {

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

}  // namespace utils
