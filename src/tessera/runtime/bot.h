// The framework's bot: settings, construction, builder operations, the Bot API
// calls and the update loop, each delegated to the part that owns it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tessera/api/client.h"
#include "tessera/api/types.h"
#include "tessera/api/webhook_types.h"
#include "tessera/dispatch/context.h"
#include "tessera/dispatch/dispatcher.h"
#include "tessera/dispatch/error_reply_log.h"
#include "tessera/dispatch/executor.h"
#include "tessera/dispatch/plugin.h"
#include "tessera/intake/intake.h"
#include "tessera/intake/poll.h"
#include "tessera/intake/source.h"
#include "tessera/ops/logger.h"
#include "tessera/runtime/stop.h"
#include "tessera/send/durable_replies.h"
#include "tessera/send/merge.h"
#include "tessera/send/reply_store.h"
#include "tessera/send/retry.h"
#include "tessera/send/sending.h"
#include "utils/error.h"

namespace tessera {

// /healthz answers 503 once replies have failed this long with none accepted.
inline constexpr std::chrono::seconds kRepliesFailingLimit{60};

class MetricsRegistry;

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
  size_t ReplyQueueLimit = 100000;        // REPLY_QUEUE_LIMIT: replies waiting in all
  std::string ReplyOwner;                 // REPLY_OWNER: this instance's name (default: host and working directory)
  std::chrono::seconds ReplyMaxAge{600};  // REPLY_MAX_AGE: /healthz fails past this wait of the oldest reply
  // Tasks (commands, asynchronous middlewares) that run at once; the others
  // wait in order. The program sets it to its PostgreSQL pool's size, so a
  // command never waits for a connection while holding a worker; not read
  // from the environment.
  size_t Workers = kExecutorWorkers;
};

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

BotSettings LoadSettingsFromEnv();

// Counters of the update loop.
struct BotStats {
  uint64_t updatesReceived;  // taken from getUpdates or Submit
  uint64_t updatesHandled;   // finished: every task they started has ended
  uint64_t updatesSkipped;   // did not decode; logged and confirmed without handling
  size_t queueDepth;         // waiting for the dispatcher
  size_t inFlight;           // taken and not finished (queue and running tasks)
};
std::vector<std::string> LoadPrefixesFromEnv();

// The bot: it owns the parts and wires them (the client and sending, intake
// with its update source, the dispatcher and the executor pool, the stop);
// each part keeps its own state.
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
  // Spawned from a task of an update, the task counts for that update's finish.
  void Spawn(std::function<void()> task) override;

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
  utils::Status Submit(tessera::Update update, std::function<void()> onFinished);
  // Asks Run to stop in order; safe from any thread.
  void Stop();

  BotStats Stats() const;
  // Called by the poller after every getUpdates (true on success). Set before Run.
  void SetPollObserver(std::function<void(bool ok)> f);
  // Called by the poller as it sends each getUpdates. Set before Run.
  void SetPollStartObserver(std::function<void()> f);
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
  utils::Result<std::vector<tessera::Update>> Updates();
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
  void QueueMessage(const SendMessageP& params, const ReplyAuthor& author = {}) override;
  void QueuePhoto(const SendPhotoP& params, const ReplyAuthor& author = {}) override;
  tessera::ReplyStats ReplyStats() const;
  tessera::DurableReplyStats DurableReplyStats() const;
  // Replies are stored in store before their update counts as finished (the
  // durable queue); set before Run. Run sends first what it holds.
  Bot& SetReplyStore(std::shared_ptr<send::ReplyStore> store);
  // Ok, or why the replies wait too long (the oldest past REPLY_MAX_AGE).
  utils::Status ReplyHealth() const;
  // Any Bot API method: POSTs params as JSON to the method, sent again after
  // 429, 5xx and an unreachable Bot API, and returns the result object (an
  // array or boolean result comes back under the key "data").
  utils::Result<nlohmann::json> request(const std::string& methodName, const nlohmann::json& params);

  // The error template that Error of MsgContext fills.
  const std::string& ErrorTemplateText() const override;

  // The parts, for what wires them (main) and for tests that drive one step.
  tessera::Poller& Poller() { return *poller_; }
  tessera::Dispatcher& Dispatcher() { return *dispatcher_; }
  tessera::StopControl& StopControl() { return stop_; }
  const tessera::Sending& Sending() const { return *sending_; }

  ~Bot();

 private:
  friend std::unique_ptr<Bot> NewBot(BotSettings& settings);
  Bot() = default;
  // The first stop request: nothing new is taken.
  void RequestStop();
  // A second stop signal: confirms what finished, if the source can, and ends the process.
  [[noreturn]] void ForceStop(UpdateSource& source);
  // SIGHUP: main.log and requests.log opened anew under their names.
  void ReopenLogs();
  // Asks the long-lived tasks to stop and joins them until `until`; returns
  // how many had not ended then (they are left running).
  size_t StopTasks(std::chrono::steady_clock::time_point until);
  // Waits under mu until done, or until the stop grace ran out once a stop began.
  bool WaitWithinGrace(std::mutex& mu, std::condition_variable& cv, const bool& done);
  // The reply journal: durable with store, in memory without one.
  std::unique_ptr<send::DurableReplies> NewReplyJournal(send::ReplyStore* store);
  // Hands a reply (stored as storeId, 0 when not stored) to the outgoing queue.
  bool DeliverReply(const send::Reply& reply, int64_t storeId);
  // Inside a store change the reply waits for its commit; with the durable
  // queue any other reply is stored before its update may finish. Neither:
  // false, and the caller queues it as it is.
  bool Journaled(const std::string& method, utils::Result<JsonMap> params, const ReplyAuthor& author);

  bool debug_ = false;
  std::string errorTemplate_ = "%s";
  // From getMe; written once at start-up, before any update is dispatched, and only read after.
  std::string username_;
  ErrorReplyLog errorReplies_;
  std::vector<std::string> updateTypes_;
  std::chrono::milliseconds replyDrain_{0};  // how long the orderly stop waits for waiting replies

  // Made in this order by NewBot, destroyed the other way round.
  std::unique_ptr<tessera::Logger> logger_;
  std::unique_ptr<tessera::Logger> requestLogger_;  // absent unless UseRequestLogger
  std::unique_ptr<Client> client_;
  std::unique_ptr<tessera::Sending> sending_;
  // Where replies wait before the outgoing queue: stored first with a reply
  // store (SetReplyStore), handed on at once without one. Made after sending,
  // stopped and destroyed before it.
  BotSettings durableSettings_;  // the settings the reply journal is made from
  std::shared_ptr<send::ReplyStore> replyStore_;
  std::unique_ptr<send::DurableReplies> durable_;
  std::chrono::milliseconds replyMaxAge_{600000};  // /healthz: the oldest waiting reply
  tessera::StopControl stop_;
  Intake intake_;
  std::unique_ptr<tessera::Poller> poller_;
  std::unique_ptr<tessera::Dispatcher> dispatcher_;
  std::unique_ptr<Executor> executor_;

  // Idle tracking for WaitForIdle.
  std::mutex idleMu_;
  std::condition_variable idleCv_;
  bool dispatching_ = false;  // guarded by idleMu_

  // Long-lived tasks started with StartTask, joined at the orderly stop.
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;  // guarded by tasksMu_
};

// Builds the bot with its loggers (main.log, requests.log) and its update queue.
std::unique_ptr<Bot> NewBot(BotSettings& settings);

}  // namespace tessera
