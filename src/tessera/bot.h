// The framework's bot: settings, construction, builder operations, the Bot API
// client calls and the update loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/context.h"
#include "tessera/logger.h"
#include "tessera/plugin.h"
#include "tessera/types.h"
#include "tessera/webhook_types.h"
#include "utils/error.h"

namespace tessera {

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
};

BotSettings LoadSettingsFromEnv();
std::vector<std::string> LoadPrefixesFromEnv();

class Bot {
 public:
  // Builder operations: each changes the bot and returns it.
  Bot& UpdateTypes(std::vector<std::string> types);
  Bot& AddUpdateType(std::vector<std::string> types);
  Bot& AddPrefixes(std::vector<std::string> prefixes);
  Bot& ErrorTemplate(std::string tmpl);
  Bot& Debug(bool debug);
  Bot& InitDatabaseContext(DatabaseContext ctx);
  Bot& AddDatabaseLogger(const std::function<LoggerWriter(const DatabaseContext&)>& writer);
  Bot& AddPlugins(std::vector<std::optional<Plugin>> plugins);
  Bot& AddMiddleware(std::vector<Middleware> middlewares);

  tessera::Logger& Logger();
  const DatabaseContext& DbContext() const;

  // Starts a long-lived task on a thread of its own (the passive-income task).
  // It is asked to stop through the token at the orderly stop and joined then.
  void StartTask(std::function<void(std::stop_token)> task);

  // Runs on the executor pool; never refused, waits its turn when all workers are busy.
  void Spawn(std::function<void()> task);

  // The update loop: returns only after an orderly stop (Stop, SIGINT, SIGTERM).
  void Run();
  // Asks Run to stop in order; safe from any thread.
  void Stop();
  // Blocks until the update queue is empty, the dispatcher is between updates
  // and no executor task is running (tests, and the orderly stop).
  void WaitForIdle();
  void Close();

  // Bot API calls.
  utils::Result<std::vector<tessera::Update>> Updates();
  utils::Result<tessera::User> GetMe();
  utils::Result<tessera::Message> SendMessage(const SendMessageP& params);
  utils::Result<tessera::Message> SendPhoto(const SendPhotoP& params);
  // Webhook methods (client_webhook.cpp).
  utils::Status SetWebhook(const SetWebhookP& params);
  utils::Status DeleteWebhook(bool dropPendingUpdates);
  utils::Result<WebhookInfo> GetWebhookInfo();
  // The one request operation behind every Bot API call: POSTs params as JSON
  // to the method and returns the result object (an array result comes back
  // under the key "data").
  utils::Result<nlohmann::json> request(const std::string& methodName, const nlohmann::json& params);

  // The prefix that text begins with, first in list order, and whether there is one.
  std::pair<std::string, bool> checkPrefixes(const std::string& text) const;

  // One step of the poller: a getUpdates poll, and the wait the poller keeps
  // before the next one (zero after a success; backoff after failures).
  struct PollOutcome {
    utils::Status err;
    std::chrono::milliseconds wait{0};
  };
  PollOutcome PollOnce();
  // One step of the dispatcher for the given update: middlewares, update
  // listeners, then the commands or payloads it starts. Never throws.
  void Dispatch(const tessera::Update& update);
  // Takes the front update of the queue, when there is one, and dispatches it.
  bool DispatchOnce();
  // The offset of the next getUpdates.
  int64_t UpdateOffset() const;
  // Replaces the poller's wait between polls (tests record it instead of waiting).
  void SetPollWaitForTesting(std::function<void(std::chrono::milliseconds)> wait);

  ~Bot();

  // The error template that Error of MsgContext fills.
  const std::string& ErrorTemplateText() const;

  // The bot's private state (opaque outside the framework).
  struct State;

 private:
  friend std::unique_ptr<Bot> NewBot(BotSettings& settings);
  Bot();
  void handleMessage(const tessera::Update& update, const MsgContext& ctx);
  void handleCallback(const tessera::Update& update, const MsgContext& ctx);
  std::unique_ptr<State> state_;
};

// Builds the bot with its loggers (main.log, requests.log) and its update queue.
std::unique_ptr<Bot> NewBot(BotSettings& settings);

}  // namespace tessera
