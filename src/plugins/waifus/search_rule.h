// The rule of the waifu search: the four-hour limit, the draw table and the
// pick among the free waifus of the drawn rarity, with the replies. Pure
// functions of the player row, what was read for it, the time and the draw;
// waifuSearch runs them inside the player's locked change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "database/psql/rows.h"
#include "plugins/decision.h"
#include "plugins/draw.h"
#include "utils/clock.h"

namespace plugins::waifus {

inline constexpr std::chrono::hours kSearchLimit{4};
inline constexpr const char* kSearchLimitText = "Вайфу можно искать раз в 4 часа.";
inline constexpr const char* kNoFreeWaifusText = "Не осталось свободных вайфу... :(\nПопробуй позже или купи на рынке!";
inline constexpr const char* kNothingFoundText = "Ты ничего не нашел!";
inline constexpr const char* kFoundText = "Ты нашел новую вайфу!";

// The draw table: the rarity found for a draw from 0 to 99, 0 for nothing.
// 0 -> 5; 1..6 -> 4; 7..10 and 90..99 -> 3; 11..89 -> 0.
int RarityForDraw(int rand);

// The limit text while kSearchLimit since WaifuSearchTime has not passed
// (exactly four hours after it the search is allowed); nothing otherwise.
std::optional<std::string> SearchLimitReply(const database::psql::User& user, utils::TimePoint now);

// The search's roll, given the number of free waifus.
struct SearchRoll {
  Decision decision;
  int rarity = 0;  // the rarity to look for; 0: nothing more to do
};

// With no free waifu: the no-free-waifus text, the row unchanged and no draw.
// Otherwise the search counts, found or not: WaifuSearchTime = now, the reply
// "nothing found" until a waifu is claimed, and the rarity of draw(0, 100).
SearchRoll RollSearch(database::psql::User& user, int64_t freeWaifus, utils::TimePoint now, const Draw& draw);

// The index of the waifu found among freeCount free waifus of the drawn
// rarity: draw(0, freeCount), the first for a draw out of that range; nothing
// when there are none.
std::optional<size_t> PickFreeWaifu(size_t freeCount, const Draw& draw);

// The reply for a claimed waifu: the found line and the waifu's card.
std::string FoundReply(const database::psql::Waifu& waifu);

}  // namespace plugins::waifus
