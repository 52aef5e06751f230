/*
 * Binds the economy command words to their executors and adds them to the bot as one plugin,
 * starting the passive-income task first unless the options turn it off.
 */
#include "plugins/economy/economy.h"

#include "plugins/economy/commands.h"
#include "plugins/economy/passive_income.h"

namespace plugins {

void RegisterEconomy(tessera::Bot& bot) { RegisterEconomy(bot, EconomyOptions{}); }

void RegisterEconomy(tessera::Bot& bot, const EconomyOptions& options) {
  using namespace economy;
  auto builder = tessera::NewPlugin("Economy");
  builder.Command(profile, "profile", "профиль")
      .Command(work, "work", "работать")
      .Command(collect, "collect", "собрать")
      .Command(code, "code", "код")
      .Command(vacancies, "vacancies", "вакансии")
      .Command(getAJob, "getajob", "устроиться")
      .Command(aboutGroup, "group", "о группе")
      .Command(about, "about", "о боте");
  if (options.StartPassiveIncome) {
    // The task runs on after this function returns, so it keeps a pointer to the bot, which must
    // outlive it.
    tessera::Bot* owner = &bot;
    bot.StartTask([owner](std::stop_token stop) { passiveIncome(*owner, stop); });
  }
  bot.AddPlugins({builder.Build()});
}

}  // namespace plugins
