// The webhook server's connections that wait for a request's headers: idle
// kept-alive ones and ones whose headers are still arriving. Each holds a
// server thread, so they are bounded per remote address and in all. A valid
// post's headers arrive at once, so the connections that wait longest are the
// ones crawling: when a bound is full, the one that has waited longest is cut
// (from the same address when that address is at its bound, otherwise from
// the address holding the most).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tessera {

class WaitingConnections {
 public:
  WaitingConnections(size_t total, size_t perRemote);

  // Counts the socket as waiting; cuts another one first when a bound is
  // full. The ticket is handed back to Leave.
  uint64_t Enter(int sock, const std::string& remote);
  // The socket no longer waits (its headers are in, or it is being closed).
  // Call before closing it; a ticket already cut or left is ignored.
  void Leave(uint64_t ticket);
  // Cuts the connection that has waited longest, from any address, when it
  // has waited at least `minWait` (the server's workers are all taken and a
  // connection waits for one); false when none is cut.
  bool CutOldest(std::chrono::milliseconds minWait);

  // Connections cut so far.
  uint64_t Cut() const;
  // Connections counted as waiting now.
  size_t Count() const;

 private:
  struct Entry {
    int sock;
    std::string remote;
    std::chrono::steady_clock::time_point since;
  };
  void CutOldestLocked(const std::string& remote);

  const size_t total_;
  const size_t perRemote_;
  mutable std::mutex mu_;
  std::map<uint64_t, Entry> waiting_;       // by ticket, so oldest first; guarded by mu_
  std::map<std::string, size_t> byRemote_;  // guarded by mu_
  uint64_t nextTicket_ = 1;                 // guarded by mu_
  uint64_t cut_ = 0;                        // guarded by mu_
};

}  // namespace tessera
