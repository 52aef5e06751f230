// The Admin plugin: commands for the players of an administrators' group.
#pragma once

#include "tessera/runtime/bot.h"

namespace plugins {

// Registers the plugin "Admin" with its one word "uploadPhoto".
void RegisterAdmin(tessera::Bot& b);

}  // namespace plugins
