// The framework's levelled logger: every message that passes the threshold goes
// to standard output (coloured on a terminal), to each writer, and to the log
// file, each line in one unbuffered write. The file can be reopened under its
// name while lines are written (log rotation); a line goes whole to the old
// file or whole to the new one.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace tessera {

struct LogLevel {
  uint8_t n;      // threshold number; DEBUG is the highest
  std::string t;  // lower-case name
  int c;          // ECMA-48 SGR foreground colour code

  const std::string& GetName() const { return t; }
};

extern const LogLevel INFO;
extern const LogLevel WARN;
extern const LogLevel ERROR;
extern const LogLevel FATAL;
extern const LogLevel DEBUG;

// One logged value, kept with its default text form: strings as they are,
// integers in decimal, an error as its message, an absent error as "<nil>".
class LogValue {
 public:
  LogValue(std::string text) : text_(std::move(text)) {}
  LogValue(std::string_view text) : text_(text) {}
  LogValue(const char* text) : text_(text ? text : "<nil>") {}
  LogValue(bool b) : text_(b ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogValue(T v) : text_(std::to_string(v)) {}
  LogValue(double v);
  LogValue(const utils::Error& e) : text_(e.Message()) {}
  LogValue(const utils::Status& s) : text_(s ? s->Message() : "<nil>") {}
  LogValue(std::nullptr_t) : text_("<nil>") {}

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The first value of a log call; capturing the caller's location here keeps it
// pointing at the code that called Info/Warn/Error/Fatal/Debug.
struct LocatedValue {
  template <class T>
  LocatedValue(T&& v, std::source_location loc = std::source_location::current())
      : value(std::forward<T>(v)), location(loc) {}
  LogValue value;
  std::source_location location;
};

// Receives every message that passes the threshold; called from whichever
// thread logs, so it must be safe for concurrent calls.
using LoggerWriter = std::function<void(const LogLevel& level, const std::string& prefix, const std::string& traceback,
                                        const std::vector<LogValue>& m)>;

class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Chained configuration, done before the logger is shared between threads.
  Logger& Prefix(std::string prefix);
  Logger& Level(const LogLevel& level);
  Logger& PrintTraceback(bool b);
  Logger& PrintTime(bool b);
  Logger& AddWriters(std::vector<LoggerWriter> writers);
  // Creates missing directories, opens name for appending; failure is Fatal.
  Logger& OpenFile(const std::string& name);
  // Closes the log file; an error when none is open.
  utils::Status CloseFile();
  // Opens the log file's name anew and writes there from the next line on
  // (after the file was moved away); safe while other threads log. On an
  // error the old file stays in use.
  utils::Status ReopenFile();

  void Info(std::source_location loc = std::source_location::current()) { Log(INFO, loc, {}); }
  template <class... Ts>
  void Info(LocatedValue first, const Ts&... rest) {
    Log(INFO, first.location, Values(first, rest...));
  }

  void Warn(std::source_location loc = std::source_location::current()) { Log(WARN, loc, {}); }
  template <class... Ts>
  void Warn(LocatedValue first, const Ts&... rest) {
    Log(WARN, first.location, Values(first, rest...));
  }

  void Error(std::source_location loc = std::source_location::current()) { Log(ERROR, loc, {}); }
  template <class... Ts>
  void Error(LocatedValue first, const Ts&... rest) {
    Log(ERROR, first.location, Values(first, rest...));
  }

  void Debug(std::source_location loc = std::source_location::current()) { Log(DEBUG, loc, {}); }
  template <class... Ts>
  void Debug(LocatedValue first, const Ts&... rest) {
    Log(DEBUG, first.location, Values(first, rest...));
  }

  // Logs at FATAL (when the threshold lets it through) and ends the process with status 1.
  [[noreturn]] void Fatal(std::source_location loc = std::source_location::current()) { FatalExit(loc, {}); }
  template <class... Ts>
  [[noreturn]] void Fatal(LocatedValue first, const Ts&... rest) {
    FatalExit(first.location, Values(first, rest...));
  }

  // The common routine behind the level operations.
  void Log(const LogLevel& level, const std::source_location& loc, const std::vector<LogValue>& m);

  // Test seams: where console lines go (default: standard output, fd 1) and
  // whether colour is forced on or off regardless of the terminal.
  Logger& ConsoleFdForTesting(int fd);
  Logger& ColourForTesting(bool on);

 private:
  template <class... Ts>
  static std::vector<LogValue> Values(const LocatedValue& first, const Ts&... rest) {
    std::vector<LogValue> values;
    values.reserve(1 + sizeof...(rest));
    values.push_back(first.value);
    (values.emplace_back(rest), ...);
    return values;
  }
  [[noreturn]] void FatalExit(const std::source_location& loc, const std::vector<LogValue>& m);

  struct State;
  std::unique_ptr<State> state_;
};

// Prefix "LOG", threshold FATAL, traceback off, time on, no writers, no file.
std::unique_ptr<Logger> CreateLogger();

// The function's own name from a compiler-rendered signature such as
// std::source_location::function_name(): "void ns::Bot::Run()" gives "Run"; a
// lambda inside work gives "work.lambda". Used for the caller location.
std::string MethodNameFromSignature(std::string_view signature);

}  // namespace tessera
