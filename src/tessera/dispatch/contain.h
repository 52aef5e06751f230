// The one catch of the framework: whatever an executor (a command, a payload,
// a middleware, an update listener, a task) throws becomes an error value
// here, and its caller logs it once at error level under its name.
#pragma once

#include <functional>

#include "utils/error.h"

namespace tessera {

// Runs fn; an error holding what it threw (the exception's text, or
// `unknown` for a throw of anything else), or Ok.
utils::Status RunContained(const std::function<void()>& fn, const char* unknown = "unknown exception") noexcept;

}  // namespace tessera
