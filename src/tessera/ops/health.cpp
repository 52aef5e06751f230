// The /healthz verdict from the poller's reports and the last database check.
#include "tessera/ops/health.h"

namespace tessera {
namespace {

// Turns poll outcomes and database check results into one health verdict. Started and Record keep
// the poll's state in atomic fields, CheckOnce keeps the check's under mu_, and CheckHealth reads
// both without starting a poll or a check itself. In the poll's time fields 0 means none: no poll
// running, or no success yet.
int64_t Ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point At(int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// A reason stays one line whatever the error's message holds.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

void PollHealth::Started(std::chrono::steady_clock::time_point now) {
  // At least 1, since a stored 0 would read as no poll running.
  pollStartedNs_.store(std::max<int64_t>(Ns(now), 1));
}

void PollHealth::Record(bool ok, std::chrono::steady_clock::time_point now) {
  pollStartedNs_.store(0);
  if (!ok) {
    failedSinceSuccess_.store(true);
    return;
  }
  failedSinceSuccess_.store(false);
  lastSuccessNs_.store(Ns(now));
}

std::chrono::steady_clock::time_point PollHealth::LastSuccess() const { return At(lastSuccessNs_.load()); }

std::optional<std::string> PollHealth::Problem(std::chrono::seconds maxPollAge,
                                               std::chrono::steady_clock::time_point now) const {
  const int64_t started = pollStartedNs_.load();
  // A running poll is healthy for up to maxPollAge unless a poll has failed since the last
  // success. With a limit of 60 s, one started 20 s ago passes even if the last success is 70 s
  // old; after a failure that age decides, and 70 s is reported.
  if (started != 0 && !failedSinceSuccess_.load() && now - At(started) <= maxPollAge) return std::nullopt;
  const int64_t last = lastSuccessNs_.load();
  if (last == 0) return "no getUpdates has succeeded yet";
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - At(last));
  if (age <= maxPollAge) return std::nullopt;
  return "the last successful getUpdates was " + std::to_string(age.count()) + " s ago (limit " +
         std::to_string(maxPollAge.count()) + " s)";
}

DatabaseHealth::DatabaseHealth(std::function<utils::Status()> check, std::chrono::milliseconds deadline,
                               std::function<std::chrono::steady_clock::time_point()> clock)
    : check_(std::move(check)), deadline_(deadline), clock_(std::move(clock)) {}

void DatabaseHealth::CheckOnce() {
  {
    // The lock is released before check_ runs, so Problem can see a check that hangs instead of
    // blocking behind it.
    std::lock_guard lock(mu_);
    runningSince_ = clock_();
  }
  utils::Status outcome;
  // An exception becomes an outcome; if it escaped, runningSince_ would stay set and the check
  // would look as if it still ran.
  try {
    outcome = check_ ? check_() : utils::Ok();
  } catch (const std::exception& e) {
    outcome = utils::Error(e.what());
  } catch (...) {
    outcome = utils::Error("the check failed");
  }
  std::lock_guard lock(mu_);
  runningSince_.reset();
  last_ = std::move(outcome);
}

std::optional<std::string> DatabaseHealth::Problem(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mu_);
  // With a deadline of 2000 ms, a check running for 2500 ms is reported even if the previous one
  // succeeded; at 1500 ms the previous outcome still decides.
  if (runningSince_ && now - *runningSince_ > deadline_) {
    return "PostgreSQL does not answer: no answer within " + std::to_string(deadline_.count()) + " ms";
  }
  if (last_) return OneLine("PostgreSQL does not answer: " + last_->Message());
  return std::nullopt;
}

HealthReport CheckHealth(const PollHealth& poll, std::chrono::seconds maxPollAge, const DatabaseHealth* database,
                         std::chrono::steady_clock::time_point now) {
  const std::optional<std::string> polls = poll.Problem(maxPollAge, now);
  // A database that does not answer comes first: the commands wait for it,
  // and with the in-flight bound reached the poller waits for them.
  if (database != nullptr) {
    // Both reasons are joined with "; " when the polls have a problem too.
    if (auto problem = database->Problem(now)) return {false, *problem + (polls ? "; " + *polls : "")};
  }
  if (polls) return {false, *polls};
  return {true, "ok"};
}

}  // namespace tessera
