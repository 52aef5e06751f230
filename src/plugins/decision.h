// What a command's rule decided for a player row: the reply, and whether the
// row it changed is written (otherwise the change is dropped).
#pragma once

#include <string>

namespace plugins {

struct Decision {
  std::string reply;
  bool save = false;
};

}  // namespace plugins
