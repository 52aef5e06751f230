// The random source a command's rule draws from: a uniform integer from min
// up to but not including max. The bot passes utils::RandRange; a rule's test
// passes the draws it wants.
#pragma once

#include <cstdint>
#include <functional>

namespace plugins {

using Draw = std::function<int64_t(int64_t min, int64_t max)>;

}  // namespace plugins
