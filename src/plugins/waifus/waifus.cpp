/*
 * Ties five executors to their Latin and Cyrillic command words in one plugin named "Waifus" and
 * hands it to the bot; a new command needs its own line in the chain before Build().
 */
#include "plugins/waifus/waifus.h"

#include "plugins/waifus/executors.h"
#include "tessera/dispatch/plugin.h"

namespace plugins {

void RegisterWaifus(tessera::Bot& bot) {
  auto plugin = tessera::NewPlugin("Waifus")
                    .Command(waifus::myWaifu, "mywaifu", "моивайфу")
                    .Command(waifus::sellWaifu, "sellwaifu")
                    .Command(waifus::waifuList, "wlist", "waifulist", "влист", "вайфулист")
                    .Command(waifus::waifuInfo, "winfo", "waifuinfo", "винфо")
                    .Command(waifus::waifuSearch, "wsearch", "waifusearch", "впоиск")
                    .Build();
  bot.AddPlugins({plugin});
}

}  // namespace plugins
