// The outgoing queue's counters, as the queue keeps them and the bot reports
// them. Replies count one by one, also inside a merged message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessera {

struct ReplyStats {
  uint64_t sent = 0;            // replies the Bot API accepted
  uint64_t failed = 0;          // replies given up (refused, budget spent, or no answer after sending)
  uint64_t retried = 0;         // attempts made again (429, 5xx, unreachable, plain-text resend)
  uint64_t dropped = 0;         // replies refused by a full chat queue or left at the stop
  uint64_t mergedMessages = 0;  // messages of several replies the Bot API accepted
  uint64_t mergedReplies = 0;   // the replies they held (counted in sent too)
  size_t waiting = 0;           // replies queued, and calls in flight
  // How long replies have been failing (5xx, no connection, given up) with no
  // reply accepted since, and the last failure's text; 0 and empty while well.
  std::chrono::milliseconds failingFor{};
  std::string lastFailure;
};

}  // namespace tessera
