// The bot's entry point: the start-up sequence, then the update loop.
#include <cstdio>
#include <cstdlib>

#include "database/database.h"
#include "database/dotenv.h"
#include "database/postgres.h"
#include "database/psql/leader.h"
#include "database/mdb/log_store.h"
#include "plugins/admin/admin.h"
#include "plugins/database_logger.h"
#include "plugins/economy/economy.h"
#include "plugins/economy/passive_income.h"
#include "plugins/log_middleware.h"
#include "plugins/waifus/waifus.h"
#include "tessera/bot.h"
#include "tessera/webhook_mode.h"
#include "tessera/webhook_settings.h"
#include "tessera/webhook_startup.h"
#include "utils/stdlog.h"

namespace {

constexpr const char* kErrorTemplate =
    "Во время выполнения команды произошла ошибка!\nСообщите об этом разработчику!\n\n%s";

}  // namespace

int main() {
  // TERM has been read by the logger before this point, so a .env file cannot change it.
  if (database::LoadDotenvFiles({".env", ".env.production"})) {
    utils::StdLog("Error loading .env file");
  }

  database::ConnectPostgres();
  database::ConnectMongo();
  // Returns at once: the log store's writer meets MongoDB in the background.
  database::mdb::StartLogStore(database::MongoClient);
  database::ConnectRedis();

  tessera::BotSettings settings = tessera::LoadSettingsFromEnv();
  std::unique_ptr<tessera::Bot> bot = tessera::NewBot(settings);
  const tessera::DatabaseContext db = database::MakeDatabaseContext();
  auto [webhook, webhookErr] = tessera::LoadWebhookSettingsFromEnv();
  if (webhookErr) bot->Logger().Fatal(*webhookErr);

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

  if (auto err = tessera::PrepareUpdateSource(*bot, webhook)) bot->Logger().Fatal(*err);
  // Returns only after an orderly stop (SIGINT or SIGTERM), the log closed;
  // an error when updates were left unfinished at the end of the stop grace.
  const utils::Status stopped = webhook.Enabled() ? tessera::RunWebhook(*bot, webhook) : bot->Run();
  // At most a few seconds of writing what waits, then how much was not written.
  database::mdb::StopLogStore();
  // A task that outlived the stop grace may still use the bot and the stores:
  // end the process here rather than destroy what it holds.
  std::fflush(nullptr);
  std::_Exit(stopped ? 1 : 0);
}
