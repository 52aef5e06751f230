// The Bot API methods that are no replies and answer a fixed shape: the
// command menu and the webhook methods, each through the retrying caller.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tessera/api/webhook_types.h"
#include "tessera/delivery/sending.h"
#include "utils/error.h"

namespace tessera {

// setMyCommands: the command menu of Telegram's clients, as (word, description) pairs.
utils::Status SetMyCommands(const Sending& sending,
                            const std::vector<std::pair<std::string, std::string>>& commandsAndDescriptions);
utils::Status SetWebhook(const Sending& sending, const SetWebhookP& params);
utils::Status DeleteWebhook(const Sending& sending, bool dropPendingUpdates);
utils::Result<WebhookInfo> GetWebhookInfo(const Sending& sending);

}  // namespace tessera
