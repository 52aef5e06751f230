// What sending makes of one reply: a text over 4096 split into several
// messages, a caption over 1024 cut (the rest following as messages), and the
// plain-text form of a reply whose Markdown the Bot API could not parse.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessera/api/api_call.h"
#include "tessera/api/json.h"
#include "tessera/delivery/pacer.h"
#include "tessera/ops/logger.h"

namespace tessera {

// The calls one reply (sendMessage or sendPhoto) becomes.
std::vector<OutgoingCall> ReplyCalls(const std::string& method, JsonMap params);
// The chat_id of a call's parameters; 0 when there is none.
int64_t ChatOf(const JsonMap& params);
// The outgoing queue's mend for replies: Markdown the Bot API cannot parse
// goes once more as plain text, so the player gets an answer (logged with the
// original). False when the refusal is another one.
bool ResendAsPlainText(int64_t chat, OutgoingCall& call, const ApiCall& result, Logger& logger);

}  // namespace tessera
