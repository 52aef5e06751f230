// The registry over prometheus-cpp: histograms live in its Registry; the
// numbers kept by their owners are read into metric families at each scrape.
#include "tessera/ops/metrics.h"

#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace tessera {

// Numbers reach the page in two ways: histograms are fed through Observe as events happen, while
// counters and gauges are pulled through their callbacks when Render runs. Render joins both kinds
// into one list of families and serializes it. Two levels of mutex split the locking: each
// histogram guards its own map of series, and the registry guards its lists of callbacks and
// histograms, so Observe does not wait while a scrape runs its callbacks.
struct LabelledHistogram::Impl {
  prometheus::Family<prometheus::Histogram>* family = nullptr;
  std::string name;
  std::string help;
  std::string label;
  prometheus::Histogram::BucketBoundaries buckets;
  size_t maxSeries = 0;
  std::mutex mu;
  std::map<std::string, prometheus::Histogram*> series;  // guarded by mu
};

LabelledHistogram::LabelledHistogram(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LabelledHistogram::~LabelledHistogram() = default;

void LabelledHistogram::Observe(const std::string& labelValue, double value) {
  prometheus::Histogram* h = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->series.find(labelValue);
    if (it == impl_->series.end()) {
      // The cap is compared with the series that exist already. With maxSeries 2, the values a and
      // b get their own, c creates "other" as a third entry, and d finds that entry in the second
      // lookup. The map thus holds at most maxSeries + 1 entries, and a value that has a series
      // keeps it.
      const std::string key = impl_->series.size() < impl_->maxSeries ? labelValue : "other";
      it = impl_->series.find(key);
      if (it == impl_->series.end()) {
        // The buckets are not moved from, because later series need them again. The family owns
        // the new histogram; the map keeps a plain pointer to it.
        it = impl_->series.emplace(key, &impl_->family->Add({{impl_->label, key}}, impl_->buckets)).first;
      }
    }
    h = it->second;
  }
  // The histogram synchronizes itself, so the lock needs to cover only the map.
  h->Observe(value);
}

namespace {

// A number read from its owner at each scrape.
struct ReadMetric {
  std::string name;
  std::string help;
  prometheus::MetricType type;
  std::function<double()> read;
};

}  // namespace

struct MetricsRegistry::Impl {
  prometheus::Registry registry;
  mutable std::mutex mu;
  std::vector<ReadMetric> read;                                // guarded by mu
  std::vector<std::unique_ptr<LabelledHistogram>> histograms;  // guarded by mu

  void Add(const std::string& name, const std::string& help, prometheus::MetricType type, std::function<double()> f) {
    std::lock_guard lock(mu);
    read.push_back({name, help, type, std::move(f)});
  }
};

MetricsRegistry::MetricsRegistry() : impl_(std::make_unique<Impl>()) {}

MetricsRegistry::~MetricsRegistry() = default;

void MetricsRegistry::AddCounter(const std::string& name, const std::string& help, std::function<double()> read) {
  impl_->Add(name, help, prometheus::MetricType::Counter, std::move(read));
}

void MetricsRegistry::AddGauge(const std::string& name, const std::string& help, std::function<double()> read) {
  impl_->Add(name, help, prometheus::MetricType::Gauge, std::move(read));
}

LabelledHistogram& MetricsRegistry::AddHistogram(const std::string& name, const std::string& help,
                                                 const std::string& label, std::vector<double> buckets,
                                                 size_t maxSeries) {
  auto impl = std::make_unique<LabelledHistogram::Impl>();
  impl->family = &prometheus::BuildHistogram().Name(name).Help(help).Register(impl_->registry);
  impl->name = name;
  impl->help = help;
  impl->label = label;
  impl->buckets = std::move(buckets);
  impl->maxSeries = maxSeries;
  std::lock_guard lock(impl_->mu);
  impl_->histograms.push_back(std::make_unique<LabelledHistogram>(std::move(impl)));
  // Holding the histogram by unique_ptr keeps this reference valid when a later registration makes
  // the vector reallocate.
  return *impl_->histograms.back();
}

std::string MetricsRegistry::Render() const {
  std::vector<prometheus::MetricFamily> families;
  {
    std::lock_guard lock(impl_->mu);
    for (const ReadMetric& m : impl_->read) {
      prometheus::ClientMetric metric;
      // The callback runs with mu held, and std::mutex is not recursive, so a callback must not
      // register a metric here or call Render.
      const double value = m.read();
      if (m.type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
      } else {
        metric.gauge.value = value;
      }
      families.push_back({m.name, m.help, m.type, {metric}});
    }
  }
  // Collected before mu is taken again: a histogram registered in between is missing from observed
  // and comes out below as an empty family.
  std::vector<prometheus::MetricFamily> observed = impl_->registry.Collect();
  std::lock_guard lock(impl_->mu);
  // A histogram not yet observed still says what it is, as the page always has.
  for (const auto& h : impl_->histograms) {
    auto it = std::find_if(observed.begin(), observed.end(),
                           [&h](const prometheus::MetricFamily& f) { return f.name == h->impl_->name; });
    if (it != observed.end()) {
      families.push_back(std::move(*it));
    } else {
      families.push_back({h->impl_->name, h->impl_->help, prometheus::MetricType::Histogram, {}});
    }
  }
  return prometheus::TextSerializer().Serialize(families);
}

CommandTimings::CommandTimings(MetricsRegistry& registry)
    : histogram_(registry.AddHistogram("tessera_command_duration_seconds",
                                       "Time from the start of a command to its end, per command word.", "command",
                                       {kHandlingBuckets.begin(), kHandlingBuckets.end()}, kMaxCommandSeries)) {}

void CommandTimings::Observe(const std::string& word, std::chrono::nanoseconds elapsed) {
  // Converts to fractional seconds, the unit of the bucket bounds: 1,500,000 ns becomes 0.0015,
  // and 0.0025 is the lowest bound that covers it.
  histogram_.Observe(word, std::chrono::duration<double>(elapsed).count());
}

}  // namespace tessera
