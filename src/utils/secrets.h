// The process's secrets (the bot token and the services' passwords),
// registered once at start-up, and their redaction from every text the bot
// writes out: log lines, start-up lines on standard error, stored log
// documents. An error text, a Bot API description or a raw body that repeats
// a secret loses it wherever it stands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// A shorter value is not registered: masking every occurrence of two or three
// characters would garble every line, and such a value guards nothing.
inline constexpr size_t kMinSecretLength = 4;
// A text that ends in at least this many first bytes of a secret (a bounded
// prefix of a raw body, cut inside the secret) loses that end as well.
inline constexpr size_t kMinSecretTail = 6;

// Adds value, and its percent-encoded and percent-decoded forms, to the
// secrets. Safe while other threads redact.
void RegisterSecret(std::string_view value);

// text with every registered secret in any of its forms replaced by "***".
std::string RedactSecrets(std::string text);

// Forgets every secret (tests only).
void ClearSecretsForTesting();

}  // namespace utils
