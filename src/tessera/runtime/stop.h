// The orderly stop: the first request stops the update source (take nothing
// new); the taken updates then get the stop grace to finish, counted from
// that first request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>

namespace tessera {

// How long taken updates may take to finish at an orderly stop (under
// systemd's default stop time-out of 30 s).
inline constexpr std::chrono::seconds kStopGrace{25};

class StopControl {
 public:
  // Take nothing new; safe from any thread, and again.
  void Request();
  bool Requested() const { return startedNs_.load() != 0; }
  // Requested at the first Request: the update source stops on it.
  std::stop_token Taking() const { return taking_.get_token(); }

  // Stopping, and the grace has run out.
  bool PastGrace() const;
  std::chrono::steady_clock::time_point GraceDeadline() const;
  std::chrono::milliseconds Grace() const { return grace_; }
  // Set before the bot runs (tests shorten it).
  void SetGrace(std::chrono::milliseconds grace) { grace_ = grace; }

 private:
  std::stop_source taking_;
  std::atomic<int64_t> startedNs_{0};  // steady clock at the first Request, 0 before
  std::chrono::milliseconds grace_ = kStopGrace;
};

}  // namespace tessera
