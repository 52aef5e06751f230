// The bound on connections waiting for headers, and the cut of the oldest.
#include "tessera/intake/webhook/waiting_connections.h"

#include <sys/socket.h>

#include <algorithm>

namespace tessera {

// Bounds of at least 1 mean that a full table is never empty, so Enter always finds an address to
// cut from.
WaitingConnections::WaitingConnections(size_t total, size_t perRemote)
    : total_(std::max<size_t>(total, 1)), perRemote_(std::max<size_t>(perRemote, 1)) {}

uint64_t WaitingConnections::Enter(int sock, const std::string& remote) {
  std::lock_guard lock(mu_);
  auto it = byRemote_.find(remote);
  // The address's own bound is tested first. With total 3 and perRemote 2, A holding two and B
  // one, a new A cuts A's oldest; a new C finds the total full and also cuts A's oldest, as A
  // holds the most.
  if (it != byRemote_.end() && it->second >= perRemote_) {
    CutOldestLocked(remote);
  } else if (waiting_.size() >= total_) {
    const auto most = std::max_element(byRemote_.begin(), byRemote_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    CutOldestLocked(most->first);
  }
  const uint64_t ticket = nextTicket_++;
  waiting_.emplace(ticket, Entry{sock, remote, std::chrono::steady_clock::now()});
  // Looked up afresh, because the cut may have erased this address's count and left `it` dangling.
  ++byRemote_[remote];
  return ticket;
}

void WaitingConnections::Leave(uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(ticket);
  // A cut has already lowered the count, so lowering it again here would corrupt it.
  if (it == waiting_.end()) return;
  auto r = byRemote_.find(it->second.remote);
  if (--r->second == 0) byRemote_.erase(r);
  waiting_.erase(it);
}

bool WaitingConnections::CutOldest(std::chrono::milliseconds minWait) {
  std::lock_guard lock(mu_);
  if (waiting_.empty() || std::chrono::steady_clock::now() - waiting_.begin()->second.since < minWait) return false;
  CutOldestLocked(waiting_.begin()->second.remote);
  return true;
}

uint64_t WaitingConnections::Cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

size_t WaitingConnections::Count() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void WaitingConnections::CutOldestLocked(const std::string& remote) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->second.remote != remote) continue;
    // The socket stays open (its own thread closes it after Leave, which
    // waits for this lock): the shutdown only wakes that thread's wait.
    ::shutdown(it->second.sock, SHUT_RDWR);
    // remote may refer to the key or the entry erased here, so it must not be read after these
    // erasures.
    auto r = byRemote_.find(remote);
    if (--r->second == 0) byRemote_.erase(r);
    waiting_.erase(it);
    ++cut_;
    return;
  }
}

}  // namespace tessera
