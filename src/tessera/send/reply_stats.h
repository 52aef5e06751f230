// The outgoing queue's counters, as the queue keeps them and the bot reports them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera {

struct ReplyStats {
  uint64_t sent = 0;     // calls the Bot API accepted
  uint64_t failed = 0;   // calls given up (refused, budget spent, or no answer after sending)
  uint64_t retried = 0;  // attempts made again (429, 5xx, unreachable, plain-text resend)
  uint64_t dropped = 0;  // calls refused by a full chat queue or left at the stop
  size_t waiting = 0;    // calls queued or in flight
};

}  // namespace tessera
