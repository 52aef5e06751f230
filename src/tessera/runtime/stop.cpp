// The stop request and its grace.
#include "tessera/runtime/stop.h"

#include <algorithm>

namespace tessera {
namespace {

// Keeps the stop as one steady-clock stamp in nanoseconds, 0 until the first request, and measures
// the grace from it.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void StopControl::Request() {
  int64_t none = 0;
  // The exchange succeeds only from 0, so a repeated request cannot lengthen the grace; the floor
  // of 1 keeps a stamp distinct from "not requested".
  startedNs_.compare_exchange_strong(none, std::max<int64_t>(NowNs(), 1));
  taking_.request_stop();
}

bool StopControl::PastGrace() const {
  const int64_t start = startedNs_.load();
  if (start == 0) return false;
  return NowNs() - start > std::chrono::duration_cast<std::chrono::nanoseconds>(grace_).count();
}

std::chrono::steady_clock::time_point StopControl::GraceDeadline() const {
  const std::chrono::steady_clock::time_point start{std::chrono::nanoseconds(startedNs_.load())};
  return start + grace_;
}

}  // namespace tessera
