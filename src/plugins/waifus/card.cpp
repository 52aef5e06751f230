/*
 * Builds the Markdown texts that describe a waifu and sends them with or without a photo. The card
 * and the list line share one helper for the name and fandom, so both escape these the same way.
 */
#include "plugins/waifus/card.h"

#include <cstdio>

#include "plugins/markdown.h"
#include "utils/humanize.h"

namespace plugins::waifus {
namespace {

// printf's "%.2f": the amount is first turned into the nearest double.
std::string TwoDecimals(const utils::Amount& amount) {
  const double value = amount.ToDouble();
  // The first call only measures the text, since a large amount can need any number of digits.
  const int size = std::snprintf(nullptr, 0, "%.2f", value);
  if (size <= 0) return "";
  // One extra byte holds the terminating null that snprintf writes; the resize below removes it.
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.2f", value);
  out.resize(static_cast<size_t>(size));
  return out;
}

std::string NameAndFandom(const database::psql::Waifu& waifu) {
  return "*" + EscapeMarkdownBold(waifu.Name) + "* из \"*" + EscapeMarkdownBold(waifu.Fandom) + "*\"";
}

}  // namespace

std::string WaifuCard(const database::psql::Waifu& waifu) {
  std::string card = NameAndFandom(waifu);
  card += "\nРедкость: " + std::to_string(waifu.Rarity) + "☆";
  card += "\nБонус к деньгам: x" + TwoDecimals(waifu.MoneyBonus);
  card += "\nБонус к опыту: x" + TwoDecimals(waifu.ExpBonus);
  card += "\nРыночная стоимость: " + utils::DecimalComma(waifu.MarketPrice) + "¥";
  return card;
}

std::string WaifuListLine(const database::psql::Waifu& waifu) {
  return NameAndFandom(waifu) + " (" + std::to_string(waifu.Rarity) + "☆, ID: " + std::to_string(waifu.ID) + ")";
}

void SendWithImage(const tessera::MsgContext& ctx, const std::string& image, const std::string& text) {
  // Exactly one message goes out, with the text as the photo's second argument.
  if (!image.empty()) {
    ctx.AnswerPhoto(image, text);
    return;
  }
  ctx.Answer(text);
}

}  // namespace plugins::waifus
