// What the plugins read about the sender of the message they answer.
#pragma once

#include <string>

#include "tessera/dispatch/context.h"

namespace plugins {

// The sender's first name, empty when the message or its sender is absent.
std::string SenderFirstName(const tessera::MsgContext& ctx);

}  // namespace plugins
