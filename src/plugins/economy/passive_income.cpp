#include "plugins/economy/passive_income.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "database/psql/store.h"
#include "plugins/economy/commands.h"
#include "plugins/economy/passive_credit.h"
#include "utils/thread_name.h"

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
  // A pass runs outside any update: no scope, so nothing is captured or claimed.
  const utils::Status err =
      psql::ChangeUserByID(nullptr, userId, [&](psql::UserTx& tx, psql::User& user) -> utils::Result<psql::Change> {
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

namespace {

// One pass's players and progress, shared by its helpers. A helper may start
// after the pass has ended (it waited for a free worker): it then finds the
// pass closed and touches nothing the caller owns.
struct PassState {
  PassState(tessera::Logger& l, StuckPlayers& s) : logger(l), stuck(s) {}

  tessera::Logger& logger;
  StuckPlayers& stuck;
  utils::TimePoint start;
  std::vector<psql::DueUser> due;
  std::atomic<size_t> next{0};
  // Set once the database stops answering: every further player would wait
  // out the same deadline, so the pass ends and the next one tries again.
  std::atomic<bool> unreachable{false};

  std::mutex mu;
  std::condition_variable ended;
  size_t running = 0;   // helpers at work; guarded by mu
  bool closed = false;  // the pass is over: no helper starts; guarded by mu
};

void AccrueNext(PassState& st) {
  for (size_t i = st.next++; i < st.due.size() && !st.unreachable; i = st.next++) {
    if (st.stuck.Holds(st.due[i], st.start)) continue;
    const Accrual a = AccruePlayer(st.due[i].ID);
    if (a.outcome == PassiveOutcome::kStuck) st.stuck.Add(st.due[i], st.start);
    if (a.err) {
      st.logger.Error(*a.err);
      const utils::ErrorKind kind = a.err->Kind();
      if (kind == utils::ErrorKind::kTimeout || kind == utils::ErrorKind::kBroken) st.unreachable = true;
      continue;
    }
    if (a.outcome == PassiveOutcome::kCredited) {
      st.logger.Debug(
          Sprintf("У %lld было пассивно собрано. След. сбор через час\n", static_cast<long long>(a.telegramId)));
    }
  }
}

void Help(const std::shared_ptr<PassState>& st) {
  {
    std::lock_guard lock(st->mu);
    if (st->closed) return;
    ++st->running;
  }
  try {
    AccrueNext(*st);
  } catch (const std::exception& e) {
    st->logger.Error(std::string(e.what()));
  } catch (...) {
    st->logger.Error("passive income: unknown exception");
  }
  std::lock_guard lock(st->mu);
  if (--st->running == 0) st->ended.notify_all();
}

}  // namespace

void PassiveIncomePass(tessera::Logger& logger, StuckPlayers& stuck, const PassHelpers& helpers) {
  auto st = std::make_shared<PassState>(logger, stuck);
  st->start = utils::Now();
  auto [due, err] = psql::GetDueUsers(st->start - kPassiveThreshold);
  if (err) {
    logger.Error(*err);
    return;
  }
  st->due = std::move(due);
  const size_t count = std::min(kPassWorkers, st->due.size()) - (st->due.empty() ? 0 : 1);
  std::vector<std::jthread> own;  // without helpers given: threads of the pass's own
  for (size_t i = 0; i < count; ++i) {
    if (helpers) {
      helpers([st] { Help(st); });
    } else {
      own.emplace_back([st] {
        utils::NameThisThread("passive");
        Help(st);
      });
    }
  }
  // Once every player has been taken (or this thread's part threw), the pass
  // waits for the helpers still on theirs.
  struct Close {
    PassState& st;
    ~Close() {
      std::unique_lock lock(st.mu);
      st.closed = true;
      st.ended.wait(lock, [&] { return st.running == 0; });
    }
  } close{*st};
  AccrueNext(*st);
}

void RunPassiveIncome(tessera::Logger& logger, std::stop_token stop, const PassHelpers& helpers) {
  std::mutex mutex;
  std::condition_variable_any wake;
  StuckPlayers stuck;
  while (!stop.stop_requested()) {
    bool ran = false;
    try {
      if (MayRunPass()) {
        ran = true;
        PassiveIncomePass(logger, stuck, helpers);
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

void passiveIncome(tessera::Bot& bot, std::stop_token stop) {
  utils::NameThisThread("passive");
  RunPassiveIncome(bot.Logger(), stop, [&bot](std::function<void()> helper) { bot.Spawn(std::move(helper)); });
}

}  // namespace plugins::economy
