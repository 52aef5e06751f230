// Parameters, diagnostics and the run of one prepared statement.
#include "database/psql/exec.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "database/database.h"
#include "database/postgres.h"
#include "database/psql/store.h"
#include "database/psql/trip.h"
#include "utils/secrets.h"

namespace database::psql::detail {

namespace {

// A statement over this long is reported on standard output.
constexpr std::chrono::milliseconds kSlowStatement{200};

// libpq messages usually end in a line break, which would split the one-line diagnostics. Blanks
// at the front or inside stay, and a text of nothing but blanks comes back empty.
std::string TrimMessage(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string Int(int64_t v) { return std::to_string(v); }
// An empty optional stays empty, so the parameter is sent as SQL NULL and not as 0 or an empty
// text.
std::optional<std::string> OptInt(const std::optional<int64_t>& v) {
  return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}
std::string Bool(bool v) { return v ? "true" : "false"; }

// Works on a copy, for callers that still need the original values; ReplaceNul does the replacing.
Params WithoutNul(const Params& params) {
  Params out = params;
  ReplaceNul(out);
  return out;
}

void ReplaceNul(Params& params) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  for (auto& p : params) {
    // NULL parameters and texts without a NUL are left as they are, so the usual case costs one
    // scan and no new string.
    if (!p || p->find('\0') == std::string::npos) continue;
    std::string text;
    // One NUL byte turns into three bytes, so a text with a single NUL fits without growing:
    // "a\0b" goes from 3 bytes to 5. Further NULs make the string grow by itself.
    text.reserve(p->size() + 2);
    for (char c : *p) {
      if (c == '\0') {
        text += kReplacement;
      } else {
        text += c;
      }
    }
    *p = std::move(text);
  }
}

// Numbers the values from $1, as the statement text does: {"7", empty} gives $1='7', $2=NULL. NULL
// goes unquoted, which tells it from the text 'NULL'.
std::string DescribeParams(const Params& params) {
  constexpr size_t kMaxValue = 120;
  std::string text;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) text += ", ";
    text += "$" + std::to_string(i + 1) + "=";
    if (!params[i]) {
      text += "NULL";
      continue;
    }
    const std::string& v = *params[i];
    // The limit counts bytes: a value of 120 is shown whole, one of 121 is cut to 120 and followed
    // by "...".
    text += "'" + (v.size() > kMaxValue ? v.substr(0, kMaxValue) + "..." : v) + "'";
  }
  return text;
}

// One diagnostic line on standard output, in one write.
void Diagnose(const Statement& stmt, const Params& params, std::chrono::steady_clock::duration took, size_t rows,
              const std::string& error) {
  char timing[64];
  std::snprintf(timing, sizeof timing, "%.3f ms", std::chrono::duration<double, std::milli>(took).count());
  std::string line = "[psql] " + std::string(stmt.name) + " (" + DescribeParams(params) + ") " + timing + ", " +
                     std::to_string(rows) + " rows";
  if (!error.empty()) line += ": " + error;
  // Redaction runs on the finished line, since a secret may sit in a parameter as well as in the
  // error text.
  line = utils::RedactSecrets(std::move(line)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// With no pool there is nothing to scrub by, so only the end of the message is trimmed.
std::string Scrubbed(const std::string& message) {
  auto pool = PostgresDatabase;
  return pool ? pool->Scrub(message) : TrimMessage(message);
}

void DiagnoseNotFound(const Statement& stmt, const Params& params) {
  Diagnose(stmt, params, std::chrono::steady_clock::duration::zero(), 0, NotFound().Message());
}

void DiagnosePreparedAgain(const Statement& stmt, const std::string& why) {
  // Every connection meets the change once: one line a minute is enough.
  constexpr std::chrono::seconds kQuiet{60};
  static std::mutex mu;  // guards lastSaid
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> lastSaid;
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock covers only the look-up and update of the map; the line is built and written after
    // it is released.
    std::lock_guard lock(mu);
    // emplace leaves an existing entry alone, so `it` holds the time of the last line written. A
    // line at 0 s silences calls at 30 s and 59 s; one at 60 s is written and starts a new minute.
    // Silenced calls don't move the time.
    auto [it, fresh] = lastSaid.emplace(stmt.name, now);
    if (!fresh && now - it->second < kQuiet) return;
    it->second = now;
  }
  const std::string line =
      utils::RedactSecrets("[psql] " + std::string(stmt.name) + " prepared again: its table changed (" + why + ")") +
      "; run once more\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The kind is kGeneric, not kBroken, so callers that wait out kBroken errors don't take an
// exception for an outage.
utils::Error ErrorOf(const std::exception& e) {
  return utils::Error(Scrubbed(e.what()), utils::ErrorKind::kGeneric, utils::ErrorSource::kDatabase);
}

// Each round borrows a connection, asks for the transaction's status and reduces the answer to one
// `seen` value; the switch then returns or pauses. Only "in progress" and an unreachable server
// lead to another round.
utils::Status ResolveInDoubt(const std::string& txid, const utils::Error& lost, bool* notSaved) {
  const utils::Error unknown(
      "connection lost while committing; whether the change was saved is not known (" + lost.Message() + ")",
      utils::ErrorKind::kInDoubt, utils::ErrorSource::kDatabase);
  const utils::Error rolledBack("connection lost while committing; the change was not saved",
                                utils::ErrorKind::kGeneric, utils::ErrorSource::kDatabase);
  auto pool = PostgresDatabase;
  // Without a transaction id there is nothing to look up, so the outcome stays in doubt.
  if (txid.empty() || !pool) return unknown;
  // The longer of the two: a failover wait of 2000 ms still gives 5000 ms, one of 30000 ms is used
  // in full.
  const std::chrono::milliseconds wait = std::max(pool->FailoverWait(), kInDoubtWait);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  OutageWait outage(wait);
  for (;;) {
    enum class Seen { kCommitted, kAborted, kInProgress, kUnreachable, kUnknown } seen = Seen::kUnknown;
    {
      auto [lease, err] = pool->Acquire();
      if (err) {
        // A full pool or a silent server: waiting longer would only hold the caller.
        if (err->Kind() != utils::ErrorKind::kBroken) return unknown;
        seen = Seen::kUnreachable;
      } else {
        Trip trip(lease);
        const size_t at = trip.Add(kTransactionStatus, {txid});
        const TripStatus status = trip.Run();
        if (status == TripStatus::kOk) {
          const PqResult& r = trip.Result(at);
          // A missing row or a NULL status becomes an empty text, which matches no state below and
          // leaves `seen` at kUnknown.
          const std::string state = r.Rows() == 0 || r.IsNull(0, 0) ? "" : std::string(r.Text(0, 0));
          const bool standby = r.Rows() > 0 && r.Columns() > 1 && r.Text(0, 1) == "t";
          // Tested before the state, so even a "committed" or "aborted" from a standby is not
          // taken as the answer.
          if (standby) {
            // Not the server that takes writes now: it may not have seen the commit yet.
            lease.MarkServerGone("the server is a standby (read-only)");
            seen = Seen::kUnreachable;
          } else if (state == "committed") {
            seen = Seen::kCommitted;
          } else if (state == "aborted") {
            seen = Seen::kAborted;
          } else if (state == "in progress") {
            seen = Seen::kInProgress;
          }
        } else if (trip.SqlState() == "22023") {
          // "transaction ID is in the future": the server that takes writes
          // now never saw the transaction (a failover or a crash lost it).
          seen = Seen::kAborted;
        } else if (status == TripStatus::kConnection || status == TripStatus::kUnavailable) {
          seen = Seen::kUnreachable;
        } else {
          return unknown;  // a timeout, or a failure of the look-up itself
        }
      }
    }  // the connection goes back before any pause
    switch (seen) {
      case Seen::kCommitted:
        return utils::Ok();
      case Seen::kAborted:
        // Set on this path alone and otherwise left untouched, so the caller must start it at
        // false.
        if (notSaved) *notSaved = true;
        return rolledBack;
      case Seen::kUnknown:
        return unknown;
      case Seen::kInProgress:
        // Gives up when the next poll would fall past the deadline: with 5000 ms in all, a check
        // at 4985 ms ends here, as 5005 is over.
        if (std::chrono::steady_clock::now() + kInDoubtPoll > deadline) return unknown;
        std::this_thread::sleep_for(kInDoubtPoll);
        break;
      case Seen::kUnreachable:
        if (std::chrono::steady_clock::now() >= deadline || !outage.Pause()) return unknown;
        break;
    }
  }
}

}  // namespace database::psql::detail
