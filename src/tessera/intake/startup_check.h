// Before taking updates: getMe, so that a token the Bot API refuses ends the
// process with one clear line instead of a poller failing forever.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "tessera/api/bot_api.h"
#include "tessera/ops/logger.h"

namespace tessera {

// getMe until it succeeds: a refused token (401, 404) is the logger's fatal
// line; an unreachable Bot API is tried again with the poll back-off, saying
// so each time, waiting through pause. False when stopped meanwhile. The bot's
// username goes to *username.
bool CheckToken(const BotApi& api, Logger& logger, std::stop_token stop,
                const std::function<void(std::chrono::milliseconds, std::stop_token)>& pause, std::string* username);

}  // namespace tessera
