// What the bot is made of, wired: the loggers, the client and sending, the
// reply journal, intake with its poller, the dispatcher and the executor pool,
// the stop and the long-lived tasks. NewBot makes them in order; each part
// keeps its own state, and these operations hand each call to the part that
// owns it. The update loop over them is the runner's (runner.h); Bot
// (bot.h) is the face the program and the plugins see.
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

#include "tessera/api/bot_api.h"
#include "tessera/api/client.h"
#include "tessera/api/types.h"
#include "tessera/api/webhook_types.h"
#include "tessera/delivery/sending.h"
#include "tessera/dispatch/context.h"
#include "tessera/dispatch/dispatcher.h"
#include "tessera/dispatch/error_reply_log.h"
#include "tessera/dispatch/executor.h"
#include "tessera/dispatch/plugin.h"
#include "tessera/durability/durable_replies.h"
#include "tessera/durability/reply_store.h"
#include "tessera/intake/intake.h"
#include "tessera/intake/poll.h"
#include "tessera/ops/logger.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/reply_health.h"
#include "tessera/runtime/settings.h"
#include "tessera/runtime/stop.h"
#include "tessera/shaping/merge.h"
#include "utils/error.h"

namespace tessera {

class MetricsRegistry;

class BotParts {
 public:
  // The builder operations of Bot (bot.h says what each does).
  BotParts& UpdateTypes(std::vector<std::string> types);
  BotParts& AddUpdateType(std::vector<std::string> types);
  BotParts& AddPrefixes(std::vector<std::string> prefixes);
  BotParts& ErrorTemplate(std::string tmpl);
  BotParts& Debug(bool debug);
  BotParts& InitDatabaseContext(DatabaseContext ctx);
  BotParts& AddDatabaseLogger(const std::function<LoggerWriter(const DatabaseContext&)>& writer);
  BotParts& AddPlugins(std::vector<std::optional<Plugin>> plugins);
  BotParts& AddMiddleware(std::vector<Middleware> middlewares);
  BotParts& SetUnknownCommandHandler(CommandExecutor handler);
  BotParts& SetReplyStore(std::shared_ptr<send::ReplyStore> store);
  void SetReplyOwnerCheck(std::function<utils::Result<bool>()> check) { durable_->UseOwnerCheck(std::move(check)); }

  const std::vector<std::string>& Prefixes() const;
  const std::string& Username() const;
  void LogErrorReply(const std::string& word, const utils::Error& err);
  const std::string& ErrorTemplateText() const;
  tessera::Logger& Logger();
  const DatabaseContext& DbContext() const;

  void StartTask(std::function<void(std::stop_token)> task);
  void Spawn(const send::UpdateScope* from, UpdateTask task);
  void Spawn(Task task);

  BotStats Stats() const;
  void SetPollObserver(std::function<void(bool ok)> f);
  void SetHeartbeatObserver(std::function<void()> f);
  void SetPollStartObserver(std::function<void()> f);
  void RegisterMetrics(MetricsRegistry& registry) const;
  void SetCommandObserver(std::function<void(const std::string& word, std::chrono::nanoseconds elapsed)> f);
  void WaitForIdle();
  void Close();

  // The Bot API calls.
  utils::Result<tessera::User> GetMe();
  utils::Result<tessera::Message> SendMessage(const SendMessageP& params);
  utils::Result<tessera::Message> SendPhoto(const SendPhotoP& params);
  utils::Status SetWebhook(const SetWebhookP& params);
  utils::Status DeleteWebhook(bool dropPendingUpdates);
  utils::Result<WebhookInfo> GetWebhookInfo();
  utils::Status SetMyCommands(const std::vector<std::pair<std::string, std::string>>& commandsAndDescriptions);
  void QueueMessage(const SendMessageP& params, const ReplyAuthor& author, send::UpdateScope* scope);
  void QueuePhoto(const SendPhotoP& params, const ReplyAuthor& author, send::UpdateScope* scope);
  tessera::ReplyStats ReplyStats() const;
  tessera::DurableReplyStats DurableReplyStats() const;
  utils::Status ReplyHealth() const;
  utils::Result<nlohmann::json> request(const std::string& methodName, const nlohmann::json& params);

  tessera::Poller& Poller() { return *poller_; }
  tessera::Dispatcher& Dispatcher() { return *dispatcher_; }
  tessera::StopControl& StopControl() { return stop_; }
  const tessera::Sending& Sending() const { return *sending_; }

  // What the end of the bot stops, in order: the long-lived tasks, the
  // executor pool, the reply journal and the senders (what still waits is
  // dropped and logged). The Bot's destructor, while every part still lives.
  void Shutdown();

 protected:
  friend std::unique_ptr<Bot> NewBot(BotSettings& settings);
  BotParts() = default;
  ~BotParts() = default;
  // Asks the long-lived tasks to stop and joins them until `until`; returns
  // how many had not ended then (they are left running).
  size_t StopTasks(std::chrono::steady_clock::time_point until);
  // The reply journal: durable with store, in memory without one.
  std::unique_ptr<send::DurableReplies> NewReplyJournal(send::ReplyStore* store);
  // Hands a reply (stored as storeId, 0 when not stored) to the outgoing
  // queue; one not stored holds the update of from (null: none).
  bool DeliverReply(const send::Reply& reply, int64_t storeId, const send::UpdateScope* from);
  // Inside a store change of scope the reply waits for its commit; with the
  // durable queue any other reply is stored before its update may finish.
  // Neither: false, and the caller queues it as it is.
  bool Journaled(const std::string& method, utils::Result<JsonMap> params, const ReplyAuthor& author,
                 send::UpdateScope* scope);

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
  std::shared_ptr<BotApi> api_;
  Client* client_ = nullptr;  // api_ when it is the curl client NewBot made (its request log), else null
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

}  // namespace tessera
