// The two log documents and their inserts into the MongoDB database named by
// MONGO_NAME: every log message (collection "logs") and every received
// message (collection "msg_logs").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tessera/database_context.h"
#include "utils/error.h"

namespace database::mdb {

inline constexpr char kConsoleLogCollection[] = "logs";
inline constexpr char kMessageLogCollection[] = "msg_logs";

// One log message. Stored as _id, level, prefix, traceback, message, time
// (UTC date-time), time_stamp (int64).
struct ConsoleLogEntry {
  std::string Level;      // "info", "warn", "error", "fatal", "debug"
  std::string Prefix;     // the logger's prefix
  std::string Traceback;  // "file:function:line"
  std::string Message;    // the values joined by "\n"
  std::chrono::sys_time<std::chrono::milliseconds> Time;
  int64_t TimeStamp = 0;  // Time in whole seconds since the epoch
};

// One received message. Stored as _id, messageId, senderId, chatId (each
// int32 when the value fits, else int64), text, timestamp (int64).
struct MessageLogEntry {
  int64_t MessageID = 0;
  int64_t SenderID = 0;
  int64_t ChatID = 0;
  std::string Text;
  int64_t TimeStamp = 0;  // whole seconds since the epoch
};

// Each inserts one document through db.MongoDB, bounded by the pool's
// time-outs. MONGO_NAME is read at every call; unset or empty fails at once.
utils::Status WriteConsoleLog(const tessera::DatabaseContext& db, const ConsoleLogEntry& entry);
utils::Status WriteMessageLog(const tessera::DatabaseContext& db, const MessageLogEntry& entry);

}  // namespace database::mdb
