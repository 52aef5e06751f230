// What start-up tells the Bot API about where updates go: webhook mode sets
// the webhook; long polling removes one left behind, which would otherwise
// make every getUpdates fail.
#pragma once

#include <string>
#include <vector>

#include "tessera/intake/webhook/webhook_settings.h"
#include "tessera/runtime/bot.h"
#include "utils/error.h"

namespace tessera {

// The update kinds the dispatch acts on (messages and callback queries); the
// webhook asks Telegram for these only.
const std::vector<std::string>& HandledUpdateTypes();

// Webhook mode: setWebhook with the URL, the secret, the handled update types
// and max_connections; an error ends start-up. Long polling: when
// getWebhookInfo shows a webhook, deleteWebhook keeping the pending updates
// (logged); failures there are logged and polling goes on.
utils::Status PrepareUpdateSource(Bot& bot, const WebhookSettings& settings);

}  // namespace tessera
