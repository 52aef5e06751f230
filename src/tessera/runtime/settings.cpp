// The bot's settings from the environment, and its version.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tessera/api/client.h"
#include "tessera/runtime/settings.h"

namespace tessera {
namespace {

// Builds a BotSettings from environment variables: text is taken as it stands, switches are
// compared with one exact word, and numbers fall back to the struct's own defaults, some then
// being clamped. A malformed number is not reported.
std::vector<std::string> SplitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      // What follows the last separator is a part even when empty: "a;;b" gives "a", "", "b", and
      // an empty string gives one empty part, not an empty list.
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A pacing setting: a number (0 or less turns that limit off); unset, empty or
// not a number keeps the default.
double NumberOr(const char* name, double fallback) {
  const std::string v = EnvOrEmpty(name);
  if (v.empty()) return fallback;
  try {
    size_t used = 0;
    const double d = std::stod(v, &used);
    // stod stops at the first character it cannot use, so "30x" gives 30 with 2 of 3 characters
    // used and is refused; it also accepts "inf" and "nan", which isfinite rejects.
    if (used == v.size() && std::isfinite(d)) return d;
  } catch (const std::exception&) {
  }
  return fallback;
}

}  // namespace

std::string Version() {
  return std::to_string(VersionMajor) + "." + std::to_string(VersionMinor) + "." + std::to_string(VersionPatch);
}

std::vector<std::string> LoadPrefixesFromEnv() {
  const char* v = std::getenv("PREFIXES");
  // Read without EnvOrEmpty because only an unset variable takes this default, not an empty one.
  if (v == nullptr) return {"!"};
  return SplitAll(v, ';');
}

BotSettings LoadSettingsFromEnv() {
  BotSettings s;
  s.Token = EnvOrEmpty("TG_TOKEN");
  s.Debug = EnvOrEmpty("DEBUG") == "true";
  s.ErrorTemplate = EnvOrEmpty("ERROR_TEMPLATE");
  s.Prefixes = LoadPrefixesFromEnv();
  s.UpdateTypes = SplitAll(EnvOrEmpty("UPDATE_TYPES"), ';');
  s.UseRequestLogger = EnvOrEmpty("USE_REQ_LOG") == "true";
  s.ApiURL = NormalizeApiURL(EnvOrEmpty("TG_API_URL"));
  s.ChatRate = NumberOr("TG_CHAT_RATE", s.ChatRate);
  s.GroupRate = NumberOr("TG_GROUP_RATE", s.GroupRate);
  s.GlobalRate = NumberOr("TG_GLOBAL_RATE", s.GlobalRate);
  s.Burst = std::max(1.0, NumberOr("TG_BURST", s.Burst));
  // Clamped before the cast, since converting a negative or too large double to size_t is
  // undefined; 0 becomes 1 and 2.7 becomes 2.
  s.ChatQueue = static_cast<size_t>(std::clamp(NumberOr("TG_CHAT_QUEUE", static_cast<double>(s.ChatQueue)), 1.0, 1e6));
  // Anything but "memory" keeps the durable queue: losing replies is chosen, never a typo's effect.
  s.DurableReplies = EnvOrEmpty("REPLY_QUEUE") != "memory";
  s.ReplyQueueLimit =
      static_cast<size_t>(std::clamp(NumberOr("REPLY_QUEUE_LIMIT", static_cast<double>(s.ReplyQueueLimit)), 1.0, 1e8));
  s.ReplyOwner = EnvOrEmpty("REPLY_OWNER");
  s.ReplyMaxAge = std::chrono::seconds(static_cast<int64_t>(
      std::clamp(NumberOr("REPLY_MAX_AGE", static_cast<double>(s.ReplyMaxAge.count())), 1.0, 1e7)));
  return s;
}

}  // namespace tessera
