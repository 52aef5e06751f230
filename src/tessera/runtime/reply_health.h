// What /healthz says of replies: an error once replies have failed for
// kRepliesFailingLimit with none accepted, or once the oldest stored reply has
// waited longer than REPLY_MAX_AGE.
#pragma once

#include <chrono>

#include "tessera/delivery/reply_stats.h"
#include "utils/error.h"

namespace tessera {

// /healthz answers 503 once replies have failed this long with none accepted.
inline constexpr std::chrono::seconds kRepliesFailingLimit{60};

// sent: the sending queue's numbers; oldest: the wait of the oldest stored
// reply (durable: whether there is a store at all).
utils::Status RepliesHealth(const ReplyStats& sent, bool durable, std::chrono::milliseconds oldest,
                            std::chrono::milliseconds maxAge);

}  // namespace tessera
