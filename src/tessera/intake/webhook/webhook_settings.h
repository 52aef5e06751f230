// Settings of webhook mode: WEBHOOK_URL (set: webhook mode, unset: long
// polling), WEBHOOK_LISTEN, WEBHOOK_SECRET and WEBHOOK_MAX_CONNECTIONS.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace tessera {

inline constexpr const char* kDefaultWebhookHost = "127.0.0.1";
inline constexpr int kDefaultWebhookPort = 8443;
// The secret token Telegram sends back in X-Telegram-Bot-Api-Secret-Token.
inline constexpr size_t kWebhookSecretMaxLength = 256;
// Length of the secret made at start-up when WEBHOOK_SECRET is unset.
inline constexpr size_t kGeneratedSecretLength = 64;
// Connections Telegram may open to the webhook at once (its range is 1-100).
inline constexpr int kDefaultWebhookMaxConnections = 40;
inline constexpr int kWebhookMaxConnectionsLimit = 100;

struct WebhookSettings {
  std::string URL;   // empty: long polling
  std::string Path;  // the URL's path (without query), "/" when it has none
  std::string ListenHost = kDefaultWebhookHost;
  int ListenPort = kDefaultWebhookPort;
  std::string Secret;            // never logged
  bool SecretGenerated = false;  // made at this start, WEBHOOK_SECRET unset
  int MaxConnections = kDefaultWebhookMaxConnections;

  bool Enabled() const { return !URL.empty(); }
};

// Looks a variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The settings from lookup. Errors name the variable and what is wrong with
// it, never the secret's value. An empty variable counts as unset.
utils::Result<WebhookSettings> LoadWebhookSettings(const EnvLookup& lookup);
// The same from the process environment.
utils::Result<WebhookSettings> LoadWebhookSettingsFromEnv();

// 1 to 256 characters of A-Z, a-z, 0-9, "_" and "-".
bool ValidWebhookSecret(std::string_view secret);
// kGeneratedSecretLength characters of the secret alphabet from the kernel's CSPRNG.
utils::Result<std::string> RandomWebhookSecret();

}  // namespace tessera
