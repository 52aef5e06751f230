// The update kinds the dispatch acts on.
#include "tessera/intake/source.h"

namespace tessera {

const std::vector<std::string>& HandledUpdateTypes() {
  static const std::vector<std::string> kTypes = {"message", "callback_query"};
  return kTypes;
}

}  // namespace tessera
