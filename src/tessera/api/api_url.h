// The base URL of the Bot API the client calls.
#pragma once

#include <string>

namespace tessera {

// TG_API_URL as the client uses it: "https://api.telegram.org" when empty,
// without trailing "/" (the client appends "/bot<token>/<method>").
std::string NormalizeApiURL(std::string url);

}  // namespace tessera
