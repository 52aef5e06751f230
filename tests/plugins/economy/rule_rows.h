// Player rows for the rule tests, as a fresh game database holds them: group 1
// (multiplier 1) and job 1 (Дворник: income 100, experience 1 to 5) attached.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "database/psql/rows.h"
#include "utils/amount.h"
#include "utils/clock.h"

namespace rule_test {

using namespace std::chrono_literals;

inline const utils::TimePoint kNow =
    utils::TimePoint{std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 1} + 12h};

// An amount from its decimal text; the test's own literals always parse.
inline utils::Amount A(const std::string& text) { return utils::Amount::FromString(text).value; }

inline database::psql::User Player() {
  database::psql::User user;
  user.ID = 1;
  user.TelegramID = 5001;
  user.Name = "Foo";
  user.Level = 1;
  user.GroupID = 1;
  user.Group = database::psql::Group{.ID = 1, .Name = "Игрок", .Multiplier = A("1"), .Sale = A("1"), .MaxWaifus = 10};
  user.WorkID = 1;
  user.Work = database::psql::Work{
      .ID = 1, .Name = "Дворник", .RequiredLevel = 1, .MoneyIncome = A("100"), .MinExp = 1, .MaxExp = 5};
  return user;
}

inline database::psql::Waifu OwnedWaifu(const std::string& moneyBonus, const std::string& expBonus) {
  database::psql::Waifu waifu;
  waifu.ID = 1;
  waifu.Name = "A";
  waifu.MoneyBonus = A(moneyBonus);
  waifu.ExpBonus = A(expBonus);
  waifu.OwnerID = 1;
  return waifu;
}

// Shop items that earn income, priced 0.
inline database::psql::ShopBusiness Business(const std::string& income) {
  return {.ID = 1, .Name = "Ларёк", .Price = A("0"), .Income = A(income)};
}
inline database::psql::ShopMaid Maid(const std::string& income) {
  return {.ID = 1, .Name = "Мэри", .Price = A("0"), .Income = A(income)};
}
inline database::psql::ShopMiner Miner(const std::string& income) {
  return {.ID = 1, .Name = "GTX", .Price = A("0"), .Income = A(income)};
}

}  // namespace rule_test
