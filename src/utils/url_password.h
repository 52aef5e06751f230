// The password of a connection URL ("scheme://user:password@host..."), and
// masking it in the messages of the clients that parse such URLs, so that the
// stores can keep it out of what they log.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// The text between the first ':' after "://" and the last '@'; empty when
// the URL has no scheme, no user information or no password.
std::string UrlPassword(const std::string& url);

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX, with
// upper-case (or, with lowerHex, lower-case) hexadecimal digits.
std::string PercentEncoded(std::string_view text, bool lowerHex = false);
// Every valid %XX as its byte; anything else stays as it is.
std::string PercentDecoded(std::string_view text);

// text without password: the password as it stands, percent-encoded and
// percent-decoded, then every piece of it between characters that a URL
// reserves, however short. A client that cannot parse a URL quotes pieces of
// it cut at those characters; a garbled message beats a leaked password.
std::string MaskPassword(std::string text, std::string_view password);

}  // namespace utils
