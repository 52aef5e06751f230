/*
 * Turns each received message into a log entry and hands it to the log store; a failed write is
 * only printed, so the sender sees nothing of it.
 */
#include "plugins/log_middleware.h"

#include <chrono>

#include "database/mdb/logs.h"
#include "plugins/database_logger.h"
#include "utils/clock.h"

namespace plugins {

tessera::Middleware InitLogMiddleware() {
  return tessera::NewMiddleware("LogMiddleware").SetExecutor(logMiddleware).SetAsync(true).Build();
}

void logMiddleware(const tessera::MsgContext& ctx, const tessera::DatabaseContext& db) {
  if (!ctx.Msg) return;  // a callback query and the like
  const tessera::Message& msg = *ctx.Msg;

  database::mdb::MessageLogEntry entry;
  entry.MessageID = msg.MessageID;
  entry.SenderID = ctx.FromID;
  // Zero stands for a message without a chat.
  entry.ChatID = msg.Chat ? msg.Chat->ID : 0;
  entry.Text = msg.Text;  // a caption is not recorded
  // Whole seconds since the clock's epoch, rounded down.
  entry.TimeStamp = std::chrono::floor<std::chrono::seconds>(utils::Now()).time_since_epoch().count();

  if (utils::Status err = database::mdb::WriteMessageLog(db, entry)) PrintStoreError(*err);
}

}  // namespace plugins
