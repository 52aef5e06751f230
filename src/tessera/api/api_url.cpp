// The Bot API's base URL: its default and its one normal form.
#include "tessera/api/api_url.h"

namespace tessera {
namespace {

constexpr const char* kDefaultApiURL = "https://api.telegram.org";

}  // namespace

std::string NormalizeApiURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? kDefaultApiURL : url;
}

}  // namespace tessera
