// The bot's entry point: the start-up sequence, then the update loop.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>

#include "database/database.h"
#include "database/dotenv.h"
#include "database/mdb/log_store.h"
#include "database/postgres.h"
#include "database/psql/leader.h"
#include "database/psql/reply_store.h"
#include "plugins/admin/admin.h"
#include "plugins/database_logger.h"
#include "plugins/economy/economy.h"
#include "plugins/economy/passive_income.h"
#include "plugins/help/help.h"
#include "plugins/log_middleware.h"
#include "plugins/waifus/waifus.h"
#include "tessera/durability/durable_replies.h"
#include "tessera/intake/poll.h"
#include "tessera/intake/webhook/webhook_settings.h"
#include "tessera/intake/webhook/webhook_source.h"
#include "tessera/ops/monitoring.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"
#include "utils/secrets.h"
#include "utils/stdlog.h"

namespace {

constexpr const char* kErrorTemplate =
    "Во время выполнения команды произошла ошибка!\nСообщите об этом разработчику!\n\n%s";
// /healthz: a poll must have succeeded within twice the long-poll time.
constexpr std::chrono::seconds kMaxPollAge{2 * tessera::kLongPollSeconds};
// Webhook mode: how often the running bot tells /healthz and the watchdog it lives.
constexpr std::chrono::seconds kWebhookHeartbeat{10};
// /healthz: how long PostgreSQL has to answer SELECT 1.
constexpr std::chrono::milliseconds kHealthPingDeadline{2000};

// The settings whose values are secrets: kept out of every line the bot writes.
constexpr const char* kSecretSettings[] = {"TG_TOKEN", "PSQL_PASS", "MONGO_PASS", "WEBHOOK_SECRET"};

// A refusal once the bot exists: what the log store holds is written first
// (bounded), then the line and status 1 (utils::StdLogAndExit).
[[noreturn]] void RefuseRunning(const std::string& line) {
  database::mdb::FlushLogStore(database::mdb::kLogStopFlush);
  utils::StdLogAndExit(line);
}

// The one place where the numbers of /metrics and the checks of /healthz are
// connected to their owners, and the observers to the bot.
std::unique_ptr<tessera::Monitoring> StartMonitoring(tessera::Bot& bot) {
  tessera::MonitoringConfig config;
  config.metricsAddr = tessera::MetricsAddrFromEnv();
  config.maxPollAge = kMaxPollAge;
  tessera::Bot* b = &bot;
  config.replies = [b] { return b->ReplyHealth(); };
  config.database = [] { return database::PingPostgres(kHealthPingDeadline); };
  config.databaseDeadline = kHealthPingDeadline;
  auto [monitoring, err] = tessera::Monitoring::Start(std::move(config));
  if (err) RefuseRunning(err->Message());
  tessera::Monitoring* m = monitoring.get();
  bot.RegisterMetrics(m->Metrics());
  database::RegisterPoolMetrics(m->Metrics());
  database::mdb::RegisterLogStoreMetrics(m->Metrics());
  bot.SetPollStartObserver([m] { m->OnPollStarted(); });
  bot.SetPollObserver([m](bool ok) { m->OnPoll(ok); });
  bot.SetHeartbeatObserver([m] { m->Heartbeat(); });
  bot.SetCommandObserver(
      [m](const std::string& word, std::chrono::nanoseconds elapsed) { m->OnCommand(word, elapsed); });
  return std::move(monitoring);
}

}  // namespace

int main() {
  // TERM has been read by the logger before this point, so a .env file cannot change it.
  const utils::Status dotenv = database::LoadDotenvFiles({".env", ".env.production"});
  if (dotenv) utils::StdLog("Error loading .env file");
  for (const char* name : kSecretSettings) {
    if (const char* value = std::getenv(name)) utils::RegisterSecret(value);
  }

  database::ConnectPostgres();
  database::ConnectMongo();
  // Returns at once: the log store's writer meets MongoDB in the background.
  database::mdb::StartLogStore(database::MongoClient);
  database::ConnectRedis();

  tessera::BotSettings settings = tessera::LoadSettingsFromEnv();
  // As many commands at once as the pool has connections: one more would
  // only wait for a connection.
  if (database::PostgresDatabase) settings.Workers = database::PostgresDatabase->Capacity();
  // Under systemd with LogsDirectory=, main.log goes there instead of the
  // working directory (systemd sets LOGS_DIRECTORY; the first one is used).
  if (const char* logs = std::getenv("LOGS_DIRECTORY"); logs != nullptr && *logs != '\0') {
    const std::string dirs = logs;
    settings.LoggerBasePath = dirs.substr(0, dirs.find(':'));
  }
  // The sent marks PostgreSQL could not take are kept in the state directory
  // (systemd's StateDirectory=, else the working directory).
  std::string stateDir = ".";
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
    const std::string dirs = state;
    stateDir = dirs.substr(0, dirs.find(':'));
  }
  settings.SentMarkJournalPath = stateDir + "/" + tessera::send::kSentMarkJournalFile;
  std::unique_ptr<tessera::Bot> bot = tessera::NewBot(settings);
  // Which file and line an operator must correct; never the line itself,
  // which may hold a secret.
  if (dotenv && dotenv->Kind() == utils::ErrorKind::kInvalid) {
    bot->Logger().Warn(dotenv->Message() + ": nothing of the file was applied, later files were not read");
  }
  // "PostgreSQL is unreachable: ..." and "PostgreSQL is back after N s", once per outage.
  if (database::PostgresDatabase) {
    tessera::Logger* log = &bot->Logger();
    database::PostgresDatabase->SetOutageLog([log](bool down, const std::string& line) {
      if (down) {
        log->Error(line);
      } else {
        log->Info(line);
      }
    });
  }
  std::shared_ptr<database::psql::SessionLeader> ownerLock;  // held while the process runs
  // The durable queue's tables, made when missing; a role that may not make
  // them ends the start-up with the statement an operator must run.
  if (settings.DurableReplies) {
    if (auto err = database::psql::EnsureReplyTables(*database::PostgresDatabase)) {
      RefuseRunning("PostgreSQL: " + err->Message());
    }
    // The check before each send has connections of its own (one per sending thread).
    database::PostgresOptions sendOptions = database::PostgresOptions::FromEnv();
    sendOptions.poolSize = tessera::kSendingThreads;
    auto [sendPool, sendPoolErr] = database::PostgresPool::Open(database::getDSN(), sendOptions);
    if (sendPoolErr) {
      utils::StdLog("PostgreSQL: " + sendPoolErr->Message());
      std::exit(1);
    }
    bot->SetReplyStore(std::make_shared<database::psql::PgReplyStore>(database::PostgresDatabase, sendPool));
    // One live process per reply owner: a second one would send the first
    // one's replies too. The lock lives with this process's session.
    const std::string owner = tessera::send::ReplyOwnerName(settings.ReplyOwner);
    ownerLock = std::make_shared<database::psql::SessionLeader>(
        database::getDSN(), database::psql::ReplyOwnerLockKey(owner),
        [](std::string_view m) { return database::PostgresDatabase->ScrubConnectError(m); });
    auto [alone, lockErr] = ownerLock->Lead();
    if (lockErr) {
      utils::StdLog("PostgreSQL: " + lockErr->Message());
      std::exit(1);
    }
    if (!alone) {
      utils::StdLog("another live instance sends the stored replies of owner '" + owner +
                    "': give each instance its own REPLY_OWNER (or working directory)");
      std::exit(1);
    }
    // A PostgreSQL restart ends the lock's session and frees the lock: it is
    // taken again at the writer's next pass, unless another process has it now.
    bot->SetReplyOwnerCheck([ownerLock]() { return ownerLock->Lead(); });
  }
  const tessera::DatabaseContext db = database::MakeDatabaseContext();
  auto [webhook, webhookErr] = tessera::LoadWebhookSettingsFromEnv();
  if (webhookErr) bot->Logger().Fatal(*webhookErr);
  // A secret made at start-up when WEBHOOK_SECRET is unset.
  utils::RegisterSecret(webhook.Secret);

  bot->ErrorTemplate(kErrorTemplate);
  bot->InitDatabaseContext(db);
  bot->AddDatabaseLogger(plugins::DatabaseLogger);
  bot->AddMiddleware({plugins::InitLogMiddleware()});

  // With several instances on one database only the one holding the lock runs
  // the passive-income passes.
  plugins::economy::SetPassiveIncomeGate(database::psql::LeaderGate(
      std::make_shared<database::psql::SessionLeader>(
          database::getDSN(), database::psql::kPassiveIncomeLockKey,
          [](std::string_view m) { return database::PostgresDatabase->ScrubConnectError(m); }),
      bot->Logger()));
  plugins::RegisterEconomy(*bot);
  plugins::RegisterWaifus(*bot);
  plugins::RegisterAdmin(*bot);
  plugins::RegisterHelp(*bot);
  plugins::RegisterCommandMenu(*bot);
  const std::unique_ptr<tessera::Monitoring> monitoring = StartMonitoring(*bot);

  // The one place that knows where updates come from: the webhook, or long polling.
  std::unique_ptr<tessera::WebhookSource> hook;
  if (webhook.Enabled()) {
    hook = std::make_unique<tessera::WebhookSource>(webhook, bot->Sending(), bot->Logger());
    // Webhook mode polls nothing: /healthz and the systemd watchdog get a
    // heartbeat of the running bot in place of the poller's successes.
    hook->SetHeartbeat(
        [m = monitoring.get()] {
          m->OnPoll(true);
          m->Heartbeat();
        },
        kWebhookHeartbeat);
  }
  tessera::UpdateSource& source = hook ? static_cast<tessera::UpdateSource&>(*hook) : bot->Poller();
  if (auto err = bot->Prepare(source)) bot->Logger().Fatal(*err);
  // Returns only after an orderly stop (SIGINT or SIGTERM), the log closed;
  // an error when updates were left unfinished at the end of the stop grace.
  const utils::Status stopped = bot->Run(source);
  monitoring->Stopping();
  // At most a few seconds of writing what waits, then how much was not written.
  database::mdb::StopLogStore();
  // A task that outlived the stop grace may still use the bot and the stores:
  // end the process here rather than destroy what it holds.
  std::fflush(nullptr);
  std::_Exit(stopped ? 1 : 0);
}
