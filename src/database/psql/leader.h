// Leadership among several instances on one database through a session
// advisory lock on a connection of its own: the instance whose session holds
// the lock leads; when that session ends (the process dies, the connection
// drops) the server frees the lock and the next instance to ask takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tessera/ops/logger.h"
#include "utils/error.h"

namespace database::psql {

// The advisory lock key of the passive-income pass ("passive\0" as bytes).
inline constexpr int64_t kPassiveIncomeLockKey = 0x7061737369766500;
// Server-side keepalive of the lock's session: a leader whose machine is gone
// is noticed after idle + interval * count seconds and its lock freed.
inline constexpr int kLeaderKeepaliveIdleSeconds = 3;
inline constexpr int kLeaderKeepaliveIntervalSeconds = 1;
inline constexpr int kLeaderKeepaliveCount = 3;
// Deadline policy of the lock's session: a statement on it that gets no
// answer within this long closes the session, and with it the lead.
inline constexpr std::chrono::milliseconds kLeaderTimeout{10000};

class SessionLeader {
 public:
  // scrub removes the credentials of dsn from library messages; every wait
  // on the session but its connect ends after timeout.
  SessionLeader(std::string dsn, int64_t key, std::function<std::string(std::string_view)> scrub,
                std::chrono::milliseconds timeout = kLeaderTimeout);
  ~SessionLeader();
  SessionLeader(const SessionLeader&) = delete;
  SessionLeader& operator=(const SessionLeader&) = delete;

  // Whether this instance leads now: while it holds the lock, checks that its
  // session is still alive; otherwise (re)connects when needed and tries to
  // take the lock without waiting. A failure is an error value and means not leading.
  utils::Result<bool> Lead();
  // Gives the lead up (closes the session).
  void Resign();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A gate for the passive-income task: true while leader leads. Logs when this
// instance starts leading and when another one does, and the first failure to
// ask in a row (then no instance is said to lead: it is not known).
std::function<bool()> LeaderGate(std::shared_ptr<SessionLeader> leader, tessera::Logger& logger);

}  // namespace database::psql
