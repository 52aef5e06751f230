// The Waifus plugin: the collectible characters, their lists, cards and the
// search lottery.
#pragma once

#include "tessera/runtime/bot.h"

namespace plugins {

// Registers the plugin "Waifus" with its command words.
void RegisterWaifus(tessera::Bot& bot);

}  // namespace plugins
