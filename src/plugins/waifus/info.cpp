// waifuInfo: the card of one waifu, chosen by its id.
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "database/psql/store.h"
#include "plugins/waifus/card.h"
#include "plugins/waifus/executors.h"

namespace plugins::waifus {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Pieces at every space; an empty text has none.
std::vector<std::string_view> SplitAtSpaces(std::string_view s) {
  std::vector<std::string_view> pieces;
  if (s.empty()) return pieces;
  size_t start = 0;
  for (;;) {
    const auto space = s.find(' ', start);
    if (space == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, space - start));
    start = space + 1;
  }
}

// A decimal int64 with an optional sign; nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  // Parse the digits with their sign so that the int64 minimum fits.
  std::string digits = negative ? "-" : "";
  digits += s;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

void waifuInfo(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  const auto args = SplitAtSpaces(TrimSpace(ctx.Text));
  if (args.size() != 1) {
    ctx.Answer("Не указан ID вайфу!");
    return;
  }
  const auto waifuId = ParseInt64(args[0]);
  if (!waifuId) {
    ctx.Answer("Во время выполнения команды произошла ошибка!");
    return;
  }
  auto [waifu, err] = database::psql::GetWaifuById(*waifuId);
  if (err) {
    ctx.Error(*err);
    return;
  }
  SendWithImage(ctx, waifu.Image, WaifuCard(waifu));
}

}  // namespace plugins::waifus
