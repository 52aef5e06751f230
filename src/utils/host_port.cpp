// The one parser of "host:port" settings and its reverse.
#include "utils/host_port.h"

#include <charconv>

namespace utils {

Result<HostPort> SplitHostPort(std::string_view addr) {
  const Error notHostPort("must be host:port");
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {{}, notHostPort};
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // The size test rejects a lone "[" and keeps the length below from wrapping.
    if (host.size() < 2 || host.back() != ']') return {{}, notHostPort};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return {{}, notHostPort};  // a bare IPv6 address needs brackets
  }
  const std::string_view digits = addr.substr(colon + 1);
  int port = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars accepts a minus sign, hence the test for negative ports, and stops at the first
  // non-digit, so "80x" is caught by comparing end.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
    return {{}, Error("has no valid port")};
  }
  return {HostPort{std::string(host), port}, Ok()};
}

std::string JoinHostPort(const std::string& host, int port) {
  // A colon in the host marks it as IPv6: "::1" and 80 give "[::1]:80".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace utils
