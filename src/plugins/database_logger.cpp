#include "plugins/database_logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "database/mdb/log_store.h"
#include "database/mdb/logs.h"
#include "utils/clock.h"
#include "utils/secrets.h"

namespace plugins {

void PrintStoreError(const utils::Error& err) {
  const std::string line = utils::RedactSecrets(err.Message()) + "\n";
  ssize_t written;
  do {
    written = ::write(STDOUT_FILENO, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

tessera::LoggerWriter DatabaseLogger(const tessera::DatabaseContext& db) {
  // The writer only puts a document into the log store's buffer, whose lock
  // is the only thing concurrent calls share.
  return [db](const tessera::LogLevel& level, const std::string& prefix, const std::string& traceback,
              const std::vector<tessera::LogValue>& m) {
    const auto now = std::chrono::floor<std::chrono::milliseconds>(utils::Now());

    database::mdb::ConsoleLogEntry entry;
    entry.Level = level.GetName();
    entry.Prefix = prefix;
    entry.Traceback = traceback;
    for (size_t i = 0; i < m.size(); ++i) {
      if (i > 0) entry.Message += '\n';
      entry.Message += m[i].Text();
    }
    entry.Time = now;
    entry.TimeStamp = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();

    if (utils::Status err = database::mdb::WriteConsoleLog(db, entry)) PrintStoreError(*err);
    // The process ends right after a fatal line: give the store a bounded
    // moment to write it and what came before.
    if (level.n == tessera::FATAL.n) database::mdb::FlushLogStore(database::mdb::kLogStopFlush);
  };
}

}  // namespace plugins
