// Text helpers of the dispatch: Unicode white-space trimming and the split of
// a command's text into arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessera {

// s without leading and trailing Unicode white space.
std::string TrimSpace(std::string_view s);
// The same as a view into s.
std::string_view TrimmedSpace(std::string_view s);

// s split at every single blank (U+0020), empty pieces kept; empty s gives no pieces.
std::vector<std::string> SplitArgs(const std::string& s);

}  // namespace tessera
