#include "tessera/ops/metrics.h"

#include <cstdio>

namespace tessera {
namespace {

// A label value: backslash, double quote and line feed escaped.
std::string EscapeLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatDouble(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

void Metric(std::string& out, const char* name, const char* type, const char* help, uint64_t value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
         std::to_string(value) + "\n";
}

}  // namespace

void CommandTimings::Observe(const std::string& word, std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::lock_guard lock(mu_);
  auto it = series_.find(word);
  if (it == series_.end()) {
    const std::string key = series_.size() < kMaxCommandSeries ? word : "other";
    it = series_.try_emplace(key).first;
  }
  Series& s = it->second;
  for (size_t i = 0; i < kHandlingBuckets.size(); ++i) {
    if (seconds <= kHandlingBuckets[i]) {
      ++s.buckets[i];
      break;
    }
  }
  ++s.count;
  s.sumSeconds += seconds;
}

std::string CommandTimings::Render() const {
  constexpr const char* kName = "tessera_command_duration_seconds";
  std::string out = std::string("# HELP ") + kName +
                    " Time from the start of a command to its end, per command word.\n" + "# TYPE " + kName +
                    " histogram\n";
  std::lock_guard lock(mu_);
  for (const auto& [word, s] : series_) {
    const std::string label = "command=\"" + EscapeLabel(word) + "\"";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kHandlingBuckets.size(); ++i) {
      cumulative += s.buckets[i];
      out += std::string(kName) + "_bucket{" + label + ",le=\"" + FormatDouble(kHandlingBuckets[i]) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    out += std::string(kName) + "_bucket{" + label + ",le=\"+Inf\"} " + std::to_string(s.count) + "\n";
    out += std::string(kName) + "_sum{" + label + "} " + FormatDouble(s.sumSeconds) + "\n";
    out += std::string(kName) + "_count{" + label + "} " + std::to_string(s.count) + "\n";
  }
  return out;
}

std::string RenderMetrics(const MetricsSources& sources, const CommandTimings& timings) {
  std::string out;
  if (sources.updates) {
    const UpdateCounts u = sources.updates();
    Metric(out, "tessera_updates_received_total", "counter", "Updates received from getUpdates.", u.received);
    Metric(out, "tessera_updates_handled_total", "counter", "Updates dispatched to the plugins.", u.handled);
    Metric(out, "tessera_updates_skipped_total", "counter", "Updates received but not dispatched.", u.skipped);
    Metric(out, "tessera_update_queue_depth", "gauge", "Updates waiting in the update queue.", u.queueDepth);
    Metric(out, "tessera_updates_in_flight", "gauge", "Updates whose tasks are still running.", u.inFlight);
  }
  if (sources.replies) {
    const ReplyCounts r = sources.replies();
    Metric(out, "tessera_replies_sent_total", "counter", "Replies the Bot API accepted.", r.sent);
    Metric(out, "tessera_replies_failed_total", "counter", "Replies that failed for good.", r.failed);
    Metric(out, "tessera_replies_retried_total", "counter", "Reply attempts made again after a failure.", r.retried);
    Metric(out, "tessera_replies_dropped_total", "counter", "Replies dropped without an attempt.", r.dropped);
    Metric(out, "tessera_replies_waiting", "gauge", "Replies waiting in the outgoing queue.", r.waiting);
  }
  out += timings.Render();
  if (sources.pool) {
    const PoolCounts p = sources.pool();
    Metric(out, "tessera_postgres_pool_waits_total", "counter", "Times a command waited for a free connection.",
           p.waits);
    Metric(out, "tessera_postgres_pool_errors_total", "counter", "PostgreSQL connection and statement errors.",
           p.errors);
    Metric(out, "tessera_postgres_pool_size", "gauge", "Connections in the PostgreSQL pool.", p.size);
    Metric(out, "tessera_postgres_pool_in_use", "gauge", "Connections of the pool in use.", p.inUse);
  }
  if (sources.logStore) {
    const LogStoreCounts l = sources.logStore();
    Metric(out, "tessera_logstore_buffered", "gauge", "Log documents waiting to be written to MongoDB.", l.buffered);
    Metric(out, "tessera_logstore_written_total", "counter", "Log documents written to MongoDB.", l.written);
    Metric(out, "tessera_logstore_dropped_total", "counter", "Log documents dropped (buffer full or write failed).",
           l.dropped);
  }
  return out;
}

}  // namespace tessera
