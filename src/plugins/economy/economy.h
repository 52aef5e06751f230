// The Economy plugin: profile, group card, about, work and jobs, collect, and
// the passive-income task.
#pragma once

#include "tessera/runtime/bot.h"

namespace plugins {

struct EconomyOptions {
  // Tests register the commands without the background task and drive its
  // passes themselves.
  bool StartPassiveIncome = true;
};

// Registers the plugin "Economy" with every command word and starts the
// passive-income task.
void RegisterEconomy(tessera::Bot& bot);
void RegisterEconomy(tessera::Bot& bot, const EconomyOptions& options);

}  // namespace plugins
