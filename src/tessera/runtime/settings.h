// The bot's settings (from the environment, or set by the program) and its version.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tessera/delivery/retry.h"
#include "tessera/dispatch/executor.h"

namespace tessera {

class BotApi;

inline constexpr int VersionMajor = 0;
inline constexpr int VersionMinor = 1;
inline constexpr int VersionPatch = 4;
// "0.1.4"
std::string Version();

struct BotSettings {
  std::string Token;
  bool Debug = false;
  std::string ErrorTemplate;
  std::vector<std::string> Prefixes;
  std::vector<std::string> UpdateTypes;
  std::string LoggerBasePath;
  bool UseRequestLogger = false;
  std::string ApiURL;  // TG_API_URL, default "https://api.telegram.org", no trailing "/"
  // The Bot API the bot calls; unset: the curl client on Token and ApiURL.
  // Not read from the environment (a test sets an in-process one).
  std::shared_ptr<BotApi> Api;
  // Pacing of replies, below the Bot API's published limits (0 or less: no limit).
  double ChatRate = 1;     // TG_CHAT_RATE: messages a second to one chat, sustained
  double GroupRate = 20;   // TG_GROUP_RATE: messages a minute to one group
  double GlobalRate = 30;  // TG_GLOBAL_RATE: messages a second in all
  double Burst = 3;        // TG_BURST: messages let through at once by each of the three
  size_t ChatQueue = 100;  // TG_CHAT_QUEUE: replies waiting for one chat; more are dropped
  // Retries after 5xx and unreachable Bot API; not read from the environment.
  RetryPolicy Retry;
  // How long the orderly stop waits for waiting replies; not read from the environment.
  std::chrono::milliseconds ReplyDrain{10000};
  // REPLY_QUEUE: "durable" (replies stored in PostgreSQL before their update
  // counts as finished) or "memory" (they wait in this process only).
  bool DurableReplies = true;
  size_t ReplyQueueLimit = 100000;  // REPLY_QUEUE_LIMIT: replies waiting in all
  std::string ReplyOwner;           // REPLY_OWNER: this instance's name (default: host and working directory)
  // The local journal of sent marks the reply store could not take; none when empty.
  std::string SentMarkJournalPath;
  std::chrono::seconds ReplyMaxAge{600};  // REPLY_MAX_AGE: /healthz fails past this wait of the oldest reply
  // Tasks (commands, asynchronous middlewares) that run at once; the others
  // wait in order. The program sets it to its PostgreSQL pool's size, so a
  // command never waits for a connection while holding a worker; not read
  // from the environment.
  size_t Workers = kExecutorWorkers;
};

BotSettings LoadSettingsFromEnv();
std::vector<std::string> LoadPrefixesFromEnv();

}  // namespace tessera
