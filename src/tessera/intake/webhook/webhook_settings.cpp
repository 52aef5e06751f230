/*
 * Builds webhook mode's settings from named variables, reached through a lookup function so the
 * process environment is just one possible source. LoadWebhookSettings starts from the struct's
 * defaults, overrides them with what is set and stops at the first value it cannot accept. The URL
 * also yields the path to serve, and a missing secret is replaced by a random one. The generator
 * and the validator share one alphabet, so a generated secret passes the check applied to a
 * configured one.
 */
#include "tessera/intake/webhook/webhook_settings.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "utils/host_port.h"

namespace tessera {
namespace {

constexpr std::string_view kSecretAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
static_assert(kSecretAlphabet.size() == 64, "one random byte's low six bits pick a character");

// The whole text must be the number: from_chars stops at the first character it cannot use, so
// "40x" parses 40 but fails the end check. Empty text, a leading space or "+", and values beyond
// int give nullopt too.
std::optional<int> ParseInt(std::string_view s) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// "https://host[:port]/path?query" -> "/path"; only https URLs (Telegram posts to no other).
utils::Result<std::string> PathOf(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || url.compare(0, kScheme.size(), kScheme) != 0) {
    return {"", utils::Error("WEBHOOK_URL must be an https:// URL")};
  }
  const size_t hostStart = kScheme.size();
  const size_t pathStart = url.find_first_of("/?#", hostStart);
  if (pathStart == hostStart) return {"", utils::Error("WEBHOOK_URL has no host")};
  if (pathStart == std::string::npos || url[pathStart] != '/') return {"/", utils::Ok()};
  const size_t pathEnd = url.find_first_of("?#", pathStart);
  return {url.substr(pathStart, pathEnd == std::string::npos ? std::string::npos : pathEnd - pathStart), utils::Ok()};
}

// "host:port", "[v6]:port" or ":port" (the default host).
utils::Status ParseListen(const std::string& value, WebhookSettings& s) {
  auto [listen, err] = utils::SplitHostPort(value);
  if (err) return utils::Error("WEBHOOK_LISTEN " + err->Message());
  // ":9000" changes the port only and leaves the default host in place.
  if (!listen.host.empty()) s.ListenHost = listen.host;
  s.ListenPort = listen.port;
  return utils::Ok();
}

}  // namespace

bool ValidWebhookSecret(std::string_view secret) {
  if (secret.empty() || secret.size() > kWebhookSecretMaxLength) return false;
  return secret.find_first_not_of(kSecretAlphabet) == std::string_view::npos;
}

utils::Result<std::string> RandomWebhookSecret() {
  unsigned char bytes[kGeneratedSecretLength];
  size_t filled = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
  // from filled until the array is full.
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {"", utils::Error(std::string("webhook secret: getrandom: ") + std::strerror(errno))};
    filled += static_cast<size_t>(n);
  }
  std::string secret(kGeneratedSecretLength, ' ');
  // 256 is a multiple of 64, so each character comes from exactly four byte values and none is
  // favoured. Byte 65, for example, masks to 1 and gives "B".
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = kSecretAlphabet[bytes[i] & 0x3f];
  return {std::move(secret), utils::Ok()};
}

utils::Result<WebhookSettings> LoadWebhookSettings(const EnvLookup& lookup) {
  auto get = [&](const char* name) -> std::string { return lookup(name).value_or(""); };
  WebhookSettings s;
  s.URL = get("WEBHOOK_URL");
  if (!s.URL.empty()) {
    auto [path, err] = PathOf(s.URL);
    if (err) return {{}, err};
    s.Path = std::move(path);
  }
  if (const std::string listen = get("WEBHOOK_LISTEN"); !listen.empty()) {
    if (auto err = ParseListen(listen, s)) return {{}, err};
  }
  if (const std::string max = get("WEBHOOK_MAX_CONNECTIONS"); !max.empty()) {
    const auto n = ParseInt(max);
    if (!n || *n < 1 || *n > kWebhookMaxConnectionsLimit) {
      return {{}, utils::Error("WEBHOOK_MAX_CONNECTIONS must be a whole number from 1 to 100")};
    }
    s.MaxConnections = *n;
  }
  s.Secret = get("WEBHOOK_SECRET");
  if (s.Secret.empty()) {
    // Made whether or not webhook mode is on: it costs one system call and
    // keeps the settings whole.
    auto [secret, err] = RandomWebhookSecret();
    if (err) return {{}, err};
    s.Secret = std::move(secret);
    s.SecretGenerated = true;
  } else if (!ValidWebhookSecret(s.Secret)) {
    return {{}, utils::Error("WEBHOOK_SECRET must be 1 to 256 characters of A-Z, a-z, 0-9, _ and -")};
  }
  return {std::move(s), utils::Ok()};
}

utils::Result<WebhookSettings> LoadWebhookSettingsFromEnv() {
  return LoadWebhookSettings([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(v);
  });
}

}  // namespace tessera
