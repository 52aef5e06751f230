/*
 * Runs one waifu search as a single change of the player's row, passed to psql::ChangeUser. The
 * change applies the rules of search_rule.h in turn and leaves its outcome in the locals reply and
 * image, which the sending lambda given to AnswerInside reads. Both random choices go through
 * SearchRand, so a replaced source governs the rarity and the pick alike.
 */
#include "plugins/waifus/search.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "database/psql/store.h"
#include "plugins/answer_inside.h"
#include "plugins/waifus/card.h"
#include "plugins/waifus/executors.h"
#include "plugins/waifus/search_rule.h"
#include "utils/clock.h"
#include "utils/rand.h"

namespace plugins::waifus {
namespace {

namespace psql = database::psql;

std::mutex randMutex;  // guards randOverride
std::function<int64_t(int64_t, int64_t)> randOverride;

int64_t SearchRand(int64_t min, int64_t max) {
  // Copied under the lock but called outside it, so a slow source doesn't hold up other searches
  // and one that calls SetSearchRandForTesting can't deadlock.
  std::function<int64_t(int64_t, int64_t)> rand;
  {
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

psql::Change ChangeFor(const Decision& decision) {
  return decision.save ? psql::Change::kSave : psql::Change::kDiscard;
}

}  // namespace

void SetSearchRandForTesting(std::function<int64_t(int64_t, int64_t)> rand) {
  std::lock_guard lock(randMutex);
  randOverride = std::move(rand);
}

void waifuSearch(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db) {
  // The reply is worked out under the player's row lock and waits for the commit.
  std::string reply;
  std::string image;
  const auto change = [&](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
    // Should change run again, nothing from an earlier run may reach the player.
    reply.clear();
    image.clear();
    const auto now = utils::Now();
    if (auto limit = SearchLimitReply(user, now)) {
      reply = std::move(*limit);
      return {psql::Change::kDiscard, utils::Ok()};
    }
    auto [count, countErr] = tx.GetFreeWaifusCount();
    if (countErr) return {psql::Change::kDiscard, countErr};
    SearchRoll roll = RollSearch(user, count, now, SearchRand);
    reply = std::move(roll.decision.reply);
    const psql::Change decided = ChangeFor(roll.decision);
    // Rarity 0 has two meanings, told apart by decided: no free waifus at all (kDiscard), or a
    // draw that found nothing, such as 50 (kSave, the search is spent).
    if (roll.rarity == 0) return {decided, utils::Ok()};
    PrintRarity(roll.rarity);

    auto [freeWaifus, freeErr] = tx.GetFreeWaifusWithRarity(roll.rarity);
    // Discarding on an error also drops the WaifuSearchTime set by RollSearch, so the failed
    // search doesn't start the four-hour wait.
    if (freeErr) return {psql::Change::kDiscard, freeErr};
    const auto index = PickFreeWaifu(freeWaifus.size(), SearchRand);
    // decided is kSave from here on: a rarity with no free waifu and a claim lost to another
    // player both spend the search and keep the "nothing found" reply.
    if (!index) return {decided, utils::Ok()};
    const auto& waifu = freeWaifus[*index];

    // Another player may have taken it since the list was read.
    auto [claimed, claimErr] = tx.ClaimWaifu(waifu.ID, user.ID);
    if (claimErr) return {psql::Change::kDiscard, claimErr};
    if (!claimed) return {decided, utils::Ok()};
    reply = FoundReply(waifu);
    image = waifu.Image;
    return {decided, utils::Ok()};
  };
  if (auto err = psql::ChangeUser(db.Scope, ctx.FromID, SenderFirstName(ctx),
                                  plugins::AnswerInside(change, [&] { SendWithImage(ctx, image, reply); }))) {
    ctx.Error(*err);
  }
}

}  // namespace plugins::waifus
