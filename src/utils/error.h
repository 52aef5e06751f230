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
  kInDoubt,     // a commit was sent but its outcome cannot be told
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  // The error's message: the text that reaches logs and players.
  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool IsNotFound() const { return kind_ == ErrorKind::kNotFound; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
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
