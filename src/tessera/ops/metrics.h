// The numbers the bot exposes at /metrics (Prometheus text format) and the
// health verdict of /healthz. The registry only reads: every number comes from
// a callback given by the start-up, so this file knows none of their owners.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "utils/error.h"

namespace tessera {

struct UpdateCounts {
  uint64_t received = 0;
  uint64_t handled = 0;
  uint64_t skipped = 0;
  uint64_t queueDepth = 0;
  uint64_t inFlight = 0;
};

struct ReplyCounts {
  uint64_t sent = 0;
  uint64_t failed = 0;
  uint64_t retried = 0;
  uint64_t dropped = 0;
  uint64_t waiting = 0;
  uint64_t mergedMessages = 0;  // messages of several replies sent
  uint64_t mergedReplies = 0;   // the replies in them
};

// The durable side of the outgoing queue (absent with REPLY_QUEUE=memory).
struct StoredReplyCounts {
  uint64_t stored = 0;
  uint64_t refused = 0;
  uint64_t replayed = 0;
  uint64_t storeErrors = 0;
  uint64_t depth = 0;
  double oldestSeconds = 0;
};

struct PoolCounts {
  uint64_t waits = 0;
  uint64_t errors = 0;
  uint64_t size = 0;
  uint64_t inUse = 0;
};

struct LogStoreCounts {
  uint64_t buffered = 0;
  uint64_t written = 0;
  uint64_t dropped = 0;
};

// Where the numbers come from; an empty callback leaves its metrics out.
struct MetricsSources {
  std::function<UpdateCounts()> updates;
  std::function<ReplyCounts()> replies;
  std::function<StoredReplyCounts()> storedReplies;
  std::function<PoolCounts()> pool;
  std::function<LogStoreCounts()> logStore;
};

// Upper bounds, in seconds, of the buckets of the per-command handling-time histogram.
inline constexpr std::array<double, 12> kHandlingBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,   0.25,   0.5,   1,    2.5,   10};
// Distinct command words with a histogram of their own; further words share
// the series "other" (the words come from the plugins, so this is a guard only).
inline constexpr size_t kMaxCommandSeries = 128;

// The handling time of each command word; safe for concurrent calls.
class CommandTimings {
 public:
  void Observe(const std::string& word, std::chrono::nanoseconds elapsed);
  // The histograms in the Prometheus text format.
  std::string Render() const;

 private:
  struct Series {
    std::array<uint64_t, kHandlingBuckets.size()> buckets{};  // not cumulative
    uint64_t count = 0;
    double sumSeconds = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Series> series_;  // guarded by mu_
};

// The whole /metrics page.
std::string RenderMetrics(const MetricsSources& sources, const CommandTimings& timings);

// The time of the last successful getUpdates, recorded by the poll observer.
class PollHealth {
 public:
  void Record(bool ok, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Zero duration since epoch when no poll has succeeded yet.
  std::chrono::steady_clock::time_point LastSuccess() const;

 private:
  std::atomic<int64_t> lastSuccessNs_{0};
};

struct HealthReport {
  bool ok = false;
  std::string reason;  // one line: "ok" or why not
};

// Healthy when a poll succeeded at most maxPollAge ago and the database check passes.
HealthReport CheckHealth(const PollHealth& poll, std::chrono::seconds maxPollAge,
                         const std::function<utils::Status()>& database,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tessera
