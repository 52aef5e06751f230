// Listening addresses as the settings give them: "host:port" or "[v6]:port".
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

struct HostPort {
  std::string host;  // brackets of an IPv6 address removed; empty for ":port"
  int port = 0;      // 0 to 65535
};

// Splits "host:port", "[v6]:port" or ":port". An error ("must be host:port",
// "has no valid port") for anything else; a bare IPv6 address needs brackets.
Result<HostPort> SplitHostPort(std::string_view addr);

// The reverse: "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace utils
