// The waifu search: a lottery, at most once every four hours per player (its
// rule is in search_rule.h).
#pragma once

#include <cstdint>
#include <functional>

namespace plugins::waifus {

// Replaces the random source of the search (utils::RandRange by default);
// an empty function restores it. Safe while searches run.
void SetSearchRandForTesting(std::function<int64_t(int64_t min, int64_t max)> rand);

}  // namespace plugins::waifus
