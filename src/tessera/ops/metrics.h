// The numbers the bot exposes at /metrics (Prometheus text format). The registry only reads: every number comes from
// a callback given by the start-up, so this file knows none of their owners.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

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

}  // namespace tessera
