// Records of the Bot API's webhook methods.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessera {

// setWebhook parameters; Telegram stores them until deleteWebhook.
struct SetWebhookP {
  std::string URL;                          // url
  std::string SecretToken;                  // secret_token; never logged
  std::vector<std::string> AllowedUpdates;  // allowed_updates
  int MaxConnections = 0;                   // max_connections; 0: not sent
  bool DropPendingUpdates = false;          // drop_pending_updates
};

// The part of getWebhookInfo the bot reads.
struct WebhookInfo {
  std::string URL;  // empty: no webhook is set
  int64_t PendingUpdateCount = 0;
  std::string LastErrorMessage;
};

}  // namespace tessera
