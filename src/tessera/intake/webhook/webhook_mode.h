// The update loop of webhook mode: the webhook server in front of the bot's
// Submit, the bot's run without polling, the server stopped after it.
#pragma once

#include "tessera/intake/webhook/webhook_settings.h"
#include "tessera/runtime/bot.h"

namespace tessera {

// Serves settings' webhook until the orderly stop (SIGINT, SIGTERM, Stop) and
// returns after it with RunWithoutPolling's result (an error when updates were
// left unfinished); a server that cannot listen is fatal. Posts arriving while
// the bot stops are answered 503, so Telegram sends them again (to another
// instance, through the load balancer).
utils::Status RunWebhook(Bot& bot, const WebhookSettings& settings);

}  // namespace tessera
