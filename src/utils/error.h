// Errors are values: an operation that can fail returns a Status (or a Result
// holding its value and a Status) and the caller tests it first.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace utils {

enum class ErrorKind {
  kGeneric,
  kNotFound,    // a lookup of one row found nothing: "record not found"
  kBusy,        // refused at once because a bound is reached; nothing was done
  kUnreadable,  // an answer whose body is not JSON at all
  kTimeout,     // a service did not answer within its deadline; the connection was dropped
  kBroken,      // the connection to a service was lost (or could not be opened)
  kDenied,      // the service refused the login itself (password, role, database): waiting will not help
  kInDoubt,     // a commit was sent but its outcome cannot be told
  kInvalid,     // input that does not follow its format (a configuration file's syntax)
};

// The outside service an error comes from. Its message names that service's
// inside (hosts, ports, roles, server messages, paths): it is for the log, and
// a player is told only what failed. kNone: the bot's and the game's own
// errors, whose messages ("record not found") are meant for players.
enum class ErrorSource {
  kNone,
  kDatabase,  // PostgreSQL (or another store)
  kBotApi,    // the Bot API answered with a refusal or an answer it cannot read
  kNetwork,   // the connection to a service failed before any answer
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, ErrorSource source = ErrorSource::kNone)
      : message_(std::move(message)), kind_(kind), source_(source) {}

  // The error's message: the text that reaches logs, and players when the error has no outside source.
  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool IsNotFound() const { return kind_ == ErrorKind::kNotFound; }
  ErrorSource Source() const { return source_; }
  // The same error said within a context ("sendMessage: " + message); its kind and source stay.
  Error Within(const std::string& context) const { return Error(context + message_, kind_, source_); }
  // The same error as coming from source.
  Error From(ErrorSource source) const { return Error(message_, kind_, source); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  ErrorSource source_ = ErrorSource::kNone;
};

// No value means success.
using Status = std::optional<Error>;

inline Status Ok() { return std::nullopt; }

// A value and an error; the value is meaningful only when err is empty.
// Unpacks as `auto [value, err] = Operation();`.
template <class T>
struct Result {
  T value{};
  Status err;
};

}  // namespace utils
