// The one catch of the framework: whatever an executor (a command, a payload,
// a middleware, an update listener, a task) throws becomes an error value
// here, and its caller logs it once at error level under its name.
#pragma once

#include <exception>
#include <utility>

#include "utils/error.h"

namespace tessera {

// Runs fn; an error holding what it threw (the exception's text, or
// `unknown` for a throw of anything else), or Ok.
template <class F>
utils::Status RunContained(F&& fn, const char* unknown = "unknown exception") noexcept {
  try {
    std::forward<F>(fn)();
    return utils::Ok();
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  } catch (...) {
    return utils::Error(unknown);
  }
}

}  // namespace tessera
