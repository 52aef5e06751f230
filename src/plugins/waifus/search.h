// The waifu search: a lottery, at most once every four hours per player.
#pragma once

#include <cstdint>
#include <functional>

namespace plugins::waifus {

// The draw table: the rarity found for a draw from 0 to 99, 0 for nothing.
// 0 -> 5; 1..6 -> 4; 7..10 and 90..99 -> 3; 11..89 -> 0.
int RarityForDraw(int rand);

// Replaces the random source of the search (utils::RandRange by default);
// an empty function restores it. Safe while searches run.
void SetSearchRandForTesting(std::function<int64_t(int64_t min, int64_t max)> rand);

}  // namespace plugins::waifus
