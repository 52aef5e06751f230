// The rules of working and of taking a job: the cooldown, the pay with the
// group's multiplier and the owned waifus' bonuses, and the level a job asks
// for. Pure functions of the player row, the rows read for it, the time and
// the draw; work and getAJob run them inside the player's locked change.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/psql/rows.h"
#include "plugins/decision.h"
#include "plugins/draw.h"
#include "utils/amount.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace plugins::economy {

inline constexpr std::chrono::minutes kWorkCooldown{10};

// "Приходи через mm:ss" while the cooldown since WorkTime runs (the time left
// rounded to whole seconds, halves away from zero); nothing once the player
// may work, from WorkTime + kWorkCooldown on.
std::optional<std::string> WorkWaitReply(const database::psql::User& user, utils::TimePoint now);

// What one work pays before it is credited.
struct WorkPay {
  utils::Amount Exp;  // only its integer part is credited
  utils::Amount Money;
};

// The job's MoneyIncome and an experience of draw(MinExp, MaxExp) (MinExp,
// with no draw, when that range is empty), each times the group's multiplier.
// An error when the group or job row is missing (checked first, before any
// draw) or a product leaves the amount range.
utils::Result<WorkPay> BaseWorkPay(const database::psql::User& user, const Draw& draw);

// Multiplies pay by each of the player's waifus' ExpBonus and MoneyBonus, in
// the order given, so that bonuses compound; then credits it: Exp (the integer
// part, held at the int64 limit), Balance (exactly), WorkTime = now and the
// Level of the new Exp. Returns the reply. A product out of range is an error
// and leaves the row unchanged.
utils::Result<std::string> CreditWork(database::psql::User& user, WorkPay pay,
                                      const std::vector<database::psql::Waifu>& waifus, utils::TimePoint now);

// A job id: a signed decimal integer, the whole text; the error names the text.
utils::Result<int64_t> ParseJobID(const std::string& text);

// The player takes job when their stored Level is at least its RequiredLevel
// (WorkID and Work set, the row saved); otherwise the refusal, row unchanged.
Decision TakeJob(database::psql::User& user, database::psql::Work job);

}  // namespace plugins::economy
