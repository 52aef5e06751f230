// The bot's metrics registry: each part registers the numbers it owns and the
// histograms it feeds, and /metrics is their Prometheus text exposition. The
// registry knows none of the owners; only metrics.cpp includes prometheus-cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessera {

// A histogram of one label, observed by its owner; safe for concurrent calls.
class LabelledHistogram {
 public:
  struct Impl;
  explicit LabelledHistogram(std::unique_ptr<Impl> impl);
  ~LabelledHistogram();
  // Label values beyond the registration's maxSeries share the value "other".
  void Observe(const std::string& labelValue, double value);

 private:
  friend class MetricsRegistry;
  std::unique_ptr<Impl> impl_;
};

class MetricsRegistry {
 public:
  MetricsRegistry();
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // A counter or a gauge whose number its owner keeps: read is called at every
  // scrape, from the server's threads, for as long as the registry serves.
  void AddCounter(const std::string& name, const std::string& help, std::function<double()> read);
  void AddGauge(const std::string& name, const std::string& help, std::function<double()> read);
  // A histogram with the given bucket upper bounds and one label; it lives as
  // long as the registry.
  LabelledHistogram& AddHistogram(const std::string& name, const std::string& help, const std::string& label,
                                  std::vector<double> buckets, size_t maxSeries);

  // Every registered metric in the Prometheus text format.
  std::string Render() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Upper bounds, in seconds, of the buckets of the per-command handling-time histogram.
inline constexpr std::array<double, 12> kHandlingBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,   0.25,   0.5,   1,    2.5,   10};
// Distinct command words with a histogram of their own; further words share
// the series "other" (the words come from the plugins, so this is a guard only).
inline constexpr size_t kMaxCommandSeries = 128;

// The handling time of each command word, registered by its owner (Monitoring).
class CommandTimings {
 public:
  explicit CommandTimings(MetricsRegistry& registry);
  void Observe(const std::string& word, std::chrono::nanoseconds elapsed);

 private:
  LabelledHistogram& histogram_;
};

}  // namespace tessera
