// The verdict of /healthz from the last known state of the poller and of
// PostgreSQL. Reading the verdict never waits for either: the poller reports
// its polls as they start and end, and the database is checked by a task of
// its own (see Monitoring), whose outcome and running time are kept here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "utils/error.h"

namespace tessera {

struct HealthReport {
  bool ok = false;
  std::string reason;  // one line: "ok" or why not
};

// The poller's side: when a getUpdates started and when one last succeeded.
class PollHealth {
 public:
  // A getUpdates was sent; it counts as healthy while it is held by the Bot
  // API, unless a poll has failed since the last success.
  void Started(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // A getUpdates returned (true on success).
  void Record(bool ok, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Zero duration since epoch when no poll has succeeded yet.
  std::chrono::steady_clock::time_point LastSuccess() const;
  // Why the poller is not healthy at now, or nothing when it is.
  std::optional<std::string> Problem(std::chrono::seconds maxPollAge, std::chrono::steady_clock::time_point now) const;

 private:
  std::atomic<int64_t> lastSuccessNs_{0};
  std::atomic<int64_t> pollStartedNs_{0};  // 0 while no poll is out
  std::atomic<bool> failedSinceSuccess_{false};
};

// PostgreSQL's side: the outcome of the last check and whether one is running.
class DatabaseHealth {
 public:
  // check is bounded by deadline; one still running after it counts as no answer.
  DatabaseHealth(std::function<utils::Status()> check, std::chrono::milliseconds deadline,
                 std::function<std::chrono::steady_clock::time_point()> clock);
  // Runs the check once and keeps its outcome; as slow as the check is.
  void CheckOnce();
  // Why PostgreSQL is not healthy at now, or nothing when it is (also before
  // the first check has ended: start-up has just connected).
  std::optional<std::string> Problem(std::chrono::steady_clock::time_point now) const;

 private:
  const std::function<utils::Status()> check_;
  const std::chrono::milliseconds deadline_;
  const std::function<std::chrono::steady_clock::time_point()> clock_;
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> runningSince_;  // guarded by mu_
  utils::Status last_;                                                 // guarded by mu_
};

// Healthy when the poller is (a poll succeeded at most maxPollAge ago, or one
// is being held) and so is the database (null: not checked). A database
// problem is named first (then the poller's, when it has one too): commands
// that wait for the database hold the poller once the in-flight bound is reached.
HealthReport CheckHealth(const PollHealth& poll, std::chrono::seconds maxPollAge, const DatabaseHealth* database,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tessera
