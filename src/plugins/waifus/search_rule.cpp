/*
 * Holds the decisions of a search, from the time limit through the rarity to the pick and the
 * reply. The WaifuSearchTime stamped by RollSearch is what SearchLimitReply tests on the next try.
 */
#include "plugins/waifus/search_rule.h"

#include "plugins/waifus/card.h"

namespace plugins::waifus {

namespace psql = database::psql;

int RarityForDraw(int rand) {
  if (rand == 0) return 5;
  if (rand >= 1 && rand <= 6) return 4;
  if (rand >= 11 && rand <= 89) return 0;
  // Also takes in whatever lies outside 0 to 99, so a draw of 100 would give 3.
  return 3;
}

std::optional<std::string> SearchLimitReply(const psql::User& user, utils::TimePoint now) {
  if (now < user.WaifuSearchTime + kSearchLimit) return kSearchLimitText;
  return std::nullopt;
}

SearchRoll RollSearch(psql::User& user, int64_t freeWaifus, utils::TimePoint now, const Draw& draw) {
  if (freeWaifus == 0) return {{kNoFreeWaifusText, false}, 0};
  user.WaifuSearchTime = now;
  return {{kNothingFoundText, true}, RarityForDraw(static_cast<int>(draw(0, 100)))};
}

std::optional<size_t> PickFreeWaifu(size_t freeCount, const Draw& draw) {
  if (freeCount == 0) return std::nullopt;
  const int64_t index = draw(0, static_cast<int64_t>(freeCount));
  // Keeps the index inside the list whatever draw returns: with 3 free waifus, a draw of 3 gives
  // 0.
  if (index < 0 || index >= static_cast<int64_t>(freeCount)) return 0;
  return static_cast<size_t>(index);
}

std::string FoundReply(const psql::Waifu& waifu) { return std::string(kFoundText) + "\n" + WaifuCard(waifu); }

}  // namespace plugins::waifus
