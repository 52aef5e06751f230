// The two log documents, every log message (collection "logs") and every
// received message (collection "msg_logs"), and handing them to the log store
// (database/mdb/log_store.h), which writes them to MongoDB in the background.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/mdb/log_buffer.h"
#include "tessera/dispatch/database_context.h"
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
  std::string_view Text;  // viewed where it is: the entry lives no longer than its message
  int64_t TimeStamp = 0;  // whole seconds since the epoch
};

// The entry as its BSON document, with a fresh client-made ObjectId as _id.
LogDocument MakeConsoleLogDocument(const ConsoleLogEntry& entry);
LogDocument MakeMessageLogDocument(const MessageLogEntry& entry);

// Each puts the entry's document into the log store's buffer and returns at
// once; the store's writer, on its own client, inserts it later. `db` is the
// callers' context; the store needs nothing of it. Never fails today: what
// becomes of a document shows in LogStoreStats and the store's state lines.
utils::Status WriteConsoleLog(const tessera::DatabaseContext& db, const ConsoleLogEntry& entry);
utils::Status WriteMessageLog(const tessera::DatabaseContext& db, const MessageLogEntry& entry);

}  // namespace database::mdb
