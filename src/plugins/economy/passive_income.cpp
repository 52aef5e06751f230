#include "plugins/economy/passive_income.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "database/psql/store.h"
#include "plugins/economy/commands.h"
#include "plugins/economy/income.h"

namespace plugins::economy {

namespace psql = database::psql;

namespace {

constexpr std::chrono::hours kPassiveThreshold{3};
// After an accrual the clock is set back so the next one comes an hour later.
constexpr std::chrono::hours kRearm{2};
// Due players are changed on this many connections at once, so a pass costs
// the due players' transactions divided among them. Each worker gives its
// connection back after every player, so commands keep getting connections
// (more slowly) while a large pass runs.
constexpr size_t kPassWorkers = 16;

utils::Result<utils::Amount> Quarter(const utils::Amount& a) {
  static const utils::Amount kShare = utils::Amount::FromDouble(0.25);
  return a.Mul(kShare);
}

// Adds a quarter of the current income to the pending fields of one due
// player. Returns whether the row was changed.
utils::Result<bool> AccruePlayer(int64_t userId, int64_t& telegramId) {
  bool credited = false;
  const utils::Status err =
      psql::ChangeUserByID(userId, [&](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
        credited = false;
        const utils::TimePoint now = utils::Now();
        // The due list was read outside the lock: a collect may have come since.
        if (!OwnsIncomeItem(user) || now < user.IncomeTime + kPassiveThreshold) {
          return {psql::Change::kDiscard, std::nullopt};
        }
        auto [waifus, waifusErr] = tx.GetUserWaifus(user.ID);
        if (waifusErr) return {{}, waifusErr};
        auto [income, incomeErr] = ComputeIncome(user, waifus);
        if (incomeErr) return {{}, incomeErr};
        auto [exp, e1] = Quarter(income.Exp);
        if (e1) return {{}, e1};
        auto [money, e2] = Quarter(income.Money);
        if (e2) return {{}, e2};
        auto [btc, e3] = Quarter(income.Btc);
        if (e3) return {{}, e3};

        user.ExpIncome += exp.IntPart();
        user.MoneyIncome = user.MoneyIncome.Add(money);
        user.BtcIncome = user.BtcIncome.Add(btc);
        user.IncomeTime = now - kRearm;
        telegramId = user.TelegramID;
        credited = true;
        return {psql::Change::kSave, std::nullopt};
      });
  if (err) return {false, err};
  return {credited, std::nullopt};
}

std::mutex gateMu;
std::function<bool()> gate;  // guarded by gateMu

bool MayRunPass() {
  std::function<bool()> g;
  {
    std::lock_guard lock(gateMu);
    g = gate;
  }
  return !g || g();
}

}  // namespace

void SetPassiveIncomeGate(std::function<bool()> mayRun) {
  std::lock_guard lock(gateMu);
  gate = std::move(mayRun);
}

void PassiveIncomePass(tessera::Logger& logger) {
  auto [ids, err] = psql::GetDueUserIDs(utils::Now() - kPassiveThreshold);
  if (err) {
    logger.Error(*err);
    return;
  }
  std::atomic<size_t> next{0};
  auto accrueNext = [&] {
    for (size_t i = next++; i < ids.size(); i = next++) {
      int64_t telegramId = 0;
      auto [credited, playerErr] = AccruePlayer(ids[i], telegramId);
      if (playerErr) {
        logger.Error(*playerErr);
        continue;
      }
      if (credited) {
        logger.Debug(Sprintf("У %lld было пассивно собрано. След. сбор через час\n", static_cast<long long>(telegramId)));
      }
    }
  };
  const size_t helpers = std::min(kPassWorkers, ids.size()) - (ids.empty() ? 0 : 1);
  std::vector<std::jthread> workers;
  workers.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) {
    workers.emplace_back([&] {
      try {
        accrueNext();
      } catch (const std::exception& e) {
        logger.Error(std::string(e.what()));
      } catch (...) {
        logger.Error("passive income: unknown exception");
      }
    });
  }
  accrueNext();
}

void RunPassiveIncome(tessera::Logger& logger, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    bool ran = false;
    try {
      if (MayRunPass()) {
        ran = true;
        PassiveIncomePass(logger);
      }
    } catch (const std::exception& e) {
      logger.Error(std::string(e.what()));
    } catch (...) {
      logger.Error("passive income: unknown exception");
    }
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, ran ? kPassiveIncomePause : kPassiveIncomeGateRetry, [] { return false; });
  }
}

void passiveIncome(tessera::Bot& bot, std::stop_token stop) { RunPassiveIncome(bot.Logger(), stop); }

}  // namespace plugins::economy
