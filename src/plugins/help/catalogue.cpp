// The commands a player can give, as the help text and the command menu show them.
#include <optional>
#include <string_view>

#include "plugins/help/help.h"
#include "plugins/markdown.h"
#include "tessera/dispatch/addressed.h"

namespace plugins::help {
namespace {

struct Entry {
  std::string_view word;     // the Russian word, as the help shows it
  std::string_view english;  // the ASCII word (the command menu's), empty when none
  std::string_view args;     // what follows the word, empty when nothing
  std::string_view description;
};

// In the order of the help text. The inert words (код, sellwaifu) are left out.
constexpr Entry kEntries[] = {
    {"профиль", "profile", "", "твой профиль: уровень, деньги, работа и имущество"},
    {"работать", "work", "", "поработать: деньги и опыт, раз в 10 минут"},
    {"собрать", "collect", "", "собрать доход бизнеса, горничной и майнера"},
    {"вакансии", "vacancies", "", "список работ"},
    {"устроиться", "getajob", "N", "устроиться на работу номер N"},
    {"о группе", "group", "", "твоя группа: скидка, множитель, лимит вайфу"},
    {"о боте", "about", "", "версия бота"},
    {"моивайфу", "mywaifu", "", "твои вайфу"},
    {"влист", "wlist", "", "все вайфу и их владельцы"},
    {"винфо", "winfo", "N", "карточка вайфу номер N"},
    {"впоиск", "wsearch", "", "поиск новой вайфу"},
    {"помощь", "help", "", "этот список команд"},
};

constexpr std::string_view kStartDescription = "начать: приветствие и список команд";

// Appends the entry's line to text.
void AppendLine(std::string& text, const std::string& prefix, const Entry& e) {
  text.append(prefix).append(e.word);
  if (!e.english.empty()) text.append(" (").append(prefix).append(e.english).append(")");
  if (!e.args.empty()) text.append(" ").append(e.args);
  text.append(" — ").append(e.description);
}

}  // namespace

std::string HelpText(const std::string& prefix) {
  const std::string p = EscapeMarkdown(prefix);
  std::string text = "📖 Команды:";
  text.reserve(2048);
  for (const Entry& e : kEntries) {
    text += '\n';
    AppendLine(text, p, e);
  }
  return text;
}

std::string StartText(const std::string& firstName, const std::string& prefix) {
  const std::string name = firstName.empty() ? "" : ", " + EscapeMarkdown(firstName);
  return "👋 Привет" + name + "! Это игровой бот: работай, зарабатывай ¥, собирай доход и ищи вайфу.\n\n" +
         HelpText(prefix);
}

std::string UnknownCommandText(const std::string& prefix) {
  return "🤔 Нет такой команды. Список команд: " + EscapeMarkdown(prefix) + "помощь";
}

std::vector<std::pair<std::string, std::string>> MenuCommands() {
  std::vector<std::pair<std::string, std::string>> menu;
  menu.emplace_back("start", std::string(kStartDescription));
  for (const Entry& e : kEntries) {
    if (e.english.empty()) continue;
    std::string description(e.description);
    if (!e.args.empty()) description += " (/" + std::string(e.english) + " " + std::string(e.args) + ")";
    menu.emplace_back(std::string(e.english), std::move(description));
  }
  return menu;
}

bool IsStartCommand(const std::string& text, const std::string& ownUsername) {
  constexpr std::string_view kStart = "/start";
  if (text.rfind(kStart, 0) != 0) return false;
  // "/start@name" is for the bot named, which may be another bot of a group.
  const std::optional<std::string> own = tessera::OwnCommand(text.substr(1), ownUsername);
  if (!own) return false;
  const std::string_view word = std::string_view(*own).substr(kStart.size() - 1);
  if (word.empty()) return true;
  return word.front() == ' ' || word.front() == '\n';
}

}  // namespace plugins::help
