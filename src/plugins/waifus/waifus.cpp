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

namespace waifus {

std::string SenderFirstName(const tessera::MsgContext& ctx) {
  if (!ctx.Msg || !ctx.Msg->From) return "";
  return ctx.Msg->From->FirstName;
}

}  // namespace waifus
}  // namespace plugins
