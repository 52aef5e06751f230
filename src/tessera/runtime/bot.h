// The framework's bot: construction, builder operations, the Bot API calls and
// the update loop, each delegated to the part that owns it. What wires the
// parts is in parts.h, what runs them in runner.h, the settings in settings.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/api/types.h"
#include "tessera/api/webhook_types.h"
#include "tessera/delivery/reply_stats.h"
#include "tessera/dispatch/context.h"
#include "tessera/dispatch/plugin.h"
#include "tessera/ops/logger.h"
#include "tessera/shaping/merge.h"
#include "utils/error.h"

namespace tessera {

class BotRunner;
class Dispatcher;
class MetricsRegistry;
class Poller;
class Sending;
class StopControl;
class UpdateSource;
struct BotSettings;  // settings.h
namespace send {
class ReplyStore;
}  // namespace send

// Counters of the durable side of the outgoing queue.
struct DurableReplyStats {
  bool durable;          // a reply store is in use
  uint64_t stored;       // replies written to the store
  uint64_t refused;      // refused by a full chat queue or a full queue
  uint64_t replayed;     // replies left by an earlier run or a dead instance, sent by this one
  uint64_t storeErrors;  // failed writes of the store (tried again)
  size_t depth;          // waiting in the store, of every instance
  double oldestSeconds;  // the wait of the oldest of them
};

// Counters of the update loop.
struct BotStats {
  uint64_t updatesReceived;  // taken from getUpdates or Submit
  uint64_t updatesHandled;   // finished: every task they started has ended
  uint64_t updatesSkipped;   // did not decode; logged and confirmed without handling
  size_t queueDepth;         // waiting for the dispatcher
  size_t inFlight;           // taken and not finished (queue and running tasks)
};

// The bot: it owns the parts (the client and sending, intake with its update
// source, the dispatcher and the executor pool, the stop), wired by NewBot
// (parts.h) and run by the runner (runner.h); each part keeps its own state.
class Bot : public BotHandle {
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
  // Called (on the executor pool) for a message that begins with a prefix
  // followed by no command word of any plugin: Prefix is that prefix, Text
  // and Args the rest. Unset, such a message starts nothing.
  Bot& SetUnknownCommandHandler(CommandExecutor handler);
  // The command prefixes, in the order they are tried.
  const std::vector<std::string>& Prefixes() const override;
  const std::string& Username() const override;
  void LogErrorReply(const std::string& word, const utils::Error& err) override;

  tessera::Logger& Logger();
  const DatabaseContext& DbContext() const;

  // Starts a long-lived task on a thread of its own (the passive-income task).
  // It is asked to stop through the token at the orderly stop and joined then.
  void StartTask(std::function<void(std::stop_token)> task);

  // Runs on the executor pool; never refused, waits its turn when all workers are busy.
  // Spawned from the scope of a task of an update, the task counts for that update's finish.
  void Spawn(const send::UpdateScope* from, UpdateTask task) override;
  // The same outside any update (the passive pass's helpers).
  void Spawn(Task task);

  // Start-up: tells the Bot API where updates go, through the source
  // (setWebhook, or deleteWebhook of one left behind before polling).
  utils::Status Prepare(UpdateSource& source);
  // The update loop with updates from source: returns only after an orderly
  // stop (Stop, SIGINT, SIGTERM). Ok when every taken update was finished
  // (and, polling, confirmed); an error naming how many updates were left
  // when the stop grace ran out.
  utils::Status Run(UpdateSource& source);
  // The same with the bot's own poller.
  utils::Status Run();
  // Hands one update to the dispatcher under the same in-flight bound as the
  // poller. Error of kind kBusy at once, dispatching nothing, when the bound is
  // reached or the bot is stopping; otherwise onFinished (may be empty) is
  // called exactly once, on some task's thread, when every task the update
  // started has ended.
  utils::Status Submit(SharedUpdate update, std::function<void()> onFinished);
  // Asks Run to stop in order; safe from any thread.
  void Stop();

  BotStats Stats() const;
  // Called by the poller after every getUpdates (true on success). Set before Run.
  void SetPollObserver(std::function<void(bool ok)> f);
  // Called by the poller as it sends each getUpdates. Set before Run.
  void SetPollStartObserver(std::function<void()> f);
  // Called at every turn of the poll loop, whatever it waits for. Set before Run.
  void SetHeartbeatObserver(std::function<void()> f);
  // The update loop's, the outgoing queue's and the durable queue's numbers of
  // /metrics (SetReplyStore first), read at each scrape for as long as the
  // registry serves (the bot must outlive it).
  void RegisterMetrics(MetricsRegistry& registry) const;
  // Called when a command task ends, with its word and how long it ran. Set before Run.
  void SetCommandObserver(std::function<void(const std::string& word, std::chrono::nanoseconds elapsed)> f);
  // Takes the front update of the queue, when there is one, and dispatches it.
  bool DispatchOnce();
  // Blocks until the update queue is empty, the dispatcher is between updates,
  // no executor task is running and no reply waits in the outgoing queue
  // (tests, and the orderly stop).
  void WaitForIdle();
  void Close();

  // Bot API calls. SendMessage and SendPhoto go through the outgoing queue
  // (pacing, retries, long texts split) and wait for the result.
  utils::Result<std::vector<SharedUpdate>> Updates();
  utils::Result<tessera::User> GetMe();
  utils::Result<tessera::Message> SendMessage(const SendMessageP& params);
  utils::Result<tessera::Message> SendPhoto(const SendPhotoP& params);
  // Webhook methods.
  utils::Status SetWebhook(const SetWebhookP& params);
  utils::Status DeleteWebhook(bool dropPendingUpdates);
  utils::Result<WebhookInfo> GetWebhookInfo();
  // setMyCommands: the command menu of Telegram's clients, as (word, description) pairs.
  utils::Status SetMyCommands(const std::vector<std::pair<std::string, std::string>>& commandsAndDescriptions);
  // Hand a reply to the outgoing queue and return at once; it is sent in its
  // chat's turn, and a failure is logged. A text reply may go out merged with
  // others waiting for the chat; in a group, author is named before it then.
  // scope: the task's that makes it (null outside any update).
  void QueueMessage(const SendMessageP& params, const ReplyAuthor& author, send::UpdateScope* scope) override;
  void QueuePhoto(const SendPhotoP& params, const ReplyAuthor& author, send::UpdateScope* scope) override;
  tessera::ReplyStats ReplyStats() const;
  tessera::DurableReplyStats DurableReplyStats() const;
  // Replies are stored in store before their update counts as finished (the
  // durable queue); set before Run. Run sends first what it holds.
  Bot& SetReplyStore(std::shared_ptr<send::ReplyStore> store);
  // Whether this process still holds its reply owner's lock (taken again
  // when its session dropped); false stops its sending of stored replies.
  // After SetReplyStore, before Run.
  Bot& SetReplyOwnerCheck(std::function<utils::Result<bool>()> check);
  // Ok, or why the replies wait too long (the oldest past REPLY_MAX_AGE).
  utils::Status ReplyHealth() const;
  // Any Bot API method: POSTs params as JSON to the method, sent again after
  // 429, 5xx and an unreachable Bot API, and returns the result object (an
  // array or boolean result comes back under the key "data").
  utils::Result<nlohmann::json> request(const std::string& methodName, const nlohmann::json& params);

  // The error template that Error of MsgContext fills.
  const std::string& ErrorTemplateText() const override;

  // The parts, for what wires them (main) and for tests that drive one step.
  tessera::Poller& Poller();
  tessera::Dispatcher& Dispatcher();
  tessera::StopControl& StopControl();
  const tessera::Sending& Sending() const;

  ~Bot();

 private:
  friend std::unique_ptr<Bot> NewBot(BotSettings& settings);
  Bot() = default;

  std::unique_ptr<BotRunner> run_;  // the parts and their update loop
};

// Builds the bot with its loggers (main.log, requests.log) and its update queue.
std::unique_ptr<Bot> NewBot(BotSettings& settings);

}  // namespace tessera
