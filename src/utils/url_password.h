// The password of a connection URL ("scheme://user:password@host..."), so that
// the stores can keep it out of what they log.
#pragma once

#include <string>

namespace utils {

// The text between the first ':' after "://" and the last '@'; empty when
// the URL has no scheme, no user information or no password.
std::string UrlPassword(const std::string& url);

}  // namespace utils
