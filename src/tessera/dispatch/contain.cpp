// Exceptions of executors turned into error values.
#include "tessera/dispatch/contain.h"

#include <exception>
#include <string>

namespace tessera {

utils::Status RunContained(const std::function<void()>& fn, const char* unknown) noexcept {
  try {
    fn();
    return utils::Ok();
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  } catch (...) {
    return utils::Error(unknown);
  }
}

}  // namespace tessera
