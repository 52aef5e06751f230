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
#include "plugins/economy/passive_credit.h"

namespace plugins::economy {

namespace psql = database::psql;

namespace {

// Due players are changed on this many connections at once, so a pass costs
// the due players' transactions divided among them. Each worker gives its
// connection back after every player, so commands keep getting connections
// (more slowly) while a large pass runs.
constexpr size_t kPassWorkers = 16;

struct Accrual {
  PassiveOutcome outcome = PassiveOutcome::kUnchanged;
  int64_t telegramId = 0;
  utils::Status err;  // logged; with kStuck, the reason
};

// Adds a quarter of the current income to the pending fields of one due player.
Accrual AccruePlayer(int64_t userId) {
  Accrual result;
  const utils::Status err =
      psql::ChangeUserByID(userId, [&](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
        result = Accrual{};
        result.telegramId = user.TelegramID;
        const utils::TimePoint now = utils::Now();
        // The due list was read outside the lock: a collect may have come since.
        if (auto hold = PassiveHold(user, now)) {
          result = Accrual{hold->outcome, user.TelegramID, hold->err};
          return {psql::Change::kDiscard, std::nullopt};
        }
        auto [waifus, waifusErr] = tx.GetUserWaifus(user.ID);
        if (waifusErr) return {{}, waifusErr};
        const PassiveDecision credit = CreditPassive(user, waifus, now);
        result = Accrual{credit.outcome, user.TelegramID, credit.err};
        return {credit.outcome == PassiveOutcome::kCredited ? psql::Change::kSave : psql::Change::kDiscard,
                std::nullopt};
      });
  if (err) return Accrual{PassiveOutcome::kUnchanged, result.telegramId, err};
  return result;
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

bool StuckPlayers::Holds(const psql::DueUser& due, utils::TimePoint now) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(due.ID);
  if (it == entries_.end()) return false;
  if (it->second.version == due.Version && now < it->second.since + kStuckRetry) return true;
  entries_.erase(it);
  return false;
}

void StuckPlayers::Add(const psql::DueUser& due, utils::TimePoint now) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= kStuckPlayersLimit && entries_.find(due.ID) == entries_.end()) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.since < oldest->second.since) oldest = it;
    }
    entries_.erase(oldest);
  }
  entries_[due.ID] = Entry{due.Version, now};
}

size_t StuckPlayers::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void PassiveIncomePass(tessera::Logger& logger, StuckPlayers& stuck) {
  const utils::TimePoint start = utils::Now();
  auto [due, err] = psql::GetDueUsers(start - kPassiveThreshold);
  if (err) {
    logger.Error(*err);
    return;
  }
  std::atomic<size_t> next{0};
  // Set once the database stops answering: every further player would wait
  // out the same deadline, so the pass ends and the next one tries again.
  std::atomic<bool> unreachable{false};
  auto accrueNext = [&] {
    for (size_t i = next++; i < due.size() && !unreachable; i = next++) {
      if (stuck.Holds(due[i], start)) continue;
      const Accrual a = AccruePlayer(due[i].ID);
      if (a.outcome == PassiveOutcome::kStuck) stuck.Add(due[i], start);
      if (a.err) {
        logger.Error(*a.err);
        const utils::ErrorKind kind = a.err->Kind();
        if (kind == utils::ErrorKind::kTimeout || kind == utils::ErrorKind::kBroken) unreachable = true;
        continue;
      }
      if (a.outcome == PassiveOutcome::kCredited) {
        logger.Debug(
            Sprintf("У %lld было пассивно собрано. След. сбор через час\n", static_cast<long long>(a.telegramId)));
      }
    }
  };
  const size_t helpers = std::min(kPassWorkers, due.size()) - (due.empty() ? 0 : 1);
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
  StuckPlayers stuck;
  while (!stop.stop_requested()) {
    bool ran = false;
    try {
      if (MayRunPass()) {
        ran = true;
        PassiveIncomePass(logger, stuck);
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
