/*
 * Runs one player's search for a free character. The change callback checks the four-hour limit,
 * draws a rarity, picks a free character of that rarity and claims it, filling reply and image on
 * the way. AnswerInside joins it to the callback that sends those two, and ChangeUser runs the
 * result for the sender. Each exit returns kSave or kDiscard, which settles whether the new search
 * time is kept. Both random numbers come from SearchRand, so a test can steer the whole search.
 */
#include "plugins/waifus/search.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "database/psql/store.h"
#include "plugins/answer_inside.h"
#include "plugins/waifus/card.h"
#include "plugins/waifus/executors.h"
#include "utils/clock.h"
#include "utils/rand.h"

namespace plugins::waifus {
namespace {

namespace psql = database::psql;

constexpr auto kSearchLimit = std::chrono::hours(4);
constexpr const char* kLimitText = "Вайфу можно искать раз в 4 часа.";
constexpr const char* kNoFreeText = "Не осталось свободных вайфу... :(\nПопробуй позже или купи на рынке!";
constexpr const char* kNothingText = "Ты ничего не нашел!";
constexpr const char* kFoundText = "Ты нашел новую вайфу!";

std::mutex randMutex;  // guards randOverride
std::function<int64_t(int64_t, int64_t)> randOverride;

int64_t SearchRand(int64_t min, int64_t max) {
  std::function<int64_t(int64_t, int64_t)> rand;
  {
    // The function is copied under the lock and called after it is released, so an override that
    // itself calls SetSearchRandForTesting cannot deadlock.
    std::lock_guard lock(randMutex);
    rand = randOverride;
  }
  return rand ? rand(min, max) : utils::RandRange(min, max);
}

// The drawn rarity on standard output, in one write.
void PrintRarity(int rarity) {
  const std::string line = std::to_string(rarity) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Of the 100 draws from 0 to 99, 1 gives rarity 5, 6 give 4, 14 give 3 and 79 give nothing.
int RarityForDraw(int rand) {
  if (rand == 0) return 5;
  if (rand >= 1 && rand <= 6) return 4;
  if (rand >= 11 && rand <= 89) return 0;
  return 3;
}

void SetSearchRandForTesting(std::function<int64_t(int64_t, int64_t)> rand) {
  std::lock_guard lock(randMutex);
  randOverride = std::move(rand);
}

void waifuSearch(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  // The reply is worked out under the player's row lock and waits for the commit.
  std::string reply;
  std::string image;
  const auto change = [&](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
    reply.clear();
    image.clear();
    const auto now = utils::Now();
    // The limit ends exactly on the hour: after a search at 12:00, 15:59 is refused and 16:00 is
    // allowed.
    if (now < user.WaifuSearchTime + kSearchLimit) {
      reply = kLimitText;
      return {psql::Change::kDiscard, utils::Ok()};
    }
    // Counted before the search time is set, so a player is not charged four hours when nothing is
    // free.
    auto [count, countErr] = tx.GetFreeWaifusCount();
    if (countErr) return {psql::Change::kDiscard, countErr};
    if (count == 0) {
      reply = kNoFreeText;
      return {psql::Change::kDiscard, utils::Ok()};
    }
    // From here on the search counts, found or not.
    user.WaifuSearchTime = now;
    // The default answer for the three exits below that save without a find: rarity 0, no free
    // character of that rarity, and a lost claim.
    reply = kNothingText;
    const int rarity = RarityForDraw(static_cast<int>(SearchRand(0, 100)));
    if (rarity == 0) return {psql::Change::kSave, utils::Ok()};
    PrintRarity(rarity);

    auto [freeWaifus, freeErr] = tx.GetFreeWaifusWithRarity(rarity);
    if (freeErr) return {psql::Change::kDiscard, freeErr};
    if (freeWaifus.empty()) return {psql::Change::kSave, utils::Ok()};
    auto index = SearchRand(0, static_cast<int64_t>(freeWaifus.size()));
    // Keeps the subscript valid whatever SearchRand returned: with 3 characters, an index of 3 or
    // -1 becomes 0.
    if (index < 0 || index >= static_cast<int64_t>(freeWaifus.size())) index = 0;
    const auto& waifu = freeWaifus[static_cast<size_t>(index)];

    // Another player may have taken it since the list was read.
    auto [claimed, claimErr] = tx.ClaimWaifu(waifu.ID, user.ID);
    if (claimErr) return {psql::Change::kDiscard, claimErr};
    if (!claimed) return {psql::Change::kSave, utils::Ok()};
    reply = std::string(kFoundText) + "\n" + WaifuCard(waifu);
    image = waifu.Image;
    return {psql::Change::kSave, utils::Ok()};
  };
  if (auto err = psql::ChangeUser(ctx.FromID, SenderFirstName(ctx),
                                  plugins::AnswerInside(change, [&] { SendWithImage(ctx, image, reply); }))) {
    ctx.Error(*err);
  }
}

}  // namespace plugins::waifus
