// myWaifu, waifuList and sellWaifu: the lists of waifus.
#include "database/psql/store.h"
#include "plugins/markdown.h"
#include "plugins/waifus/card.h"
#include "plugins/waifus/executors.h"

namespace plugins::waifus {

namespace psql = database::psql;

void myWaifu(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  auto [user, err] = psql::GetUser(ctx.FromID);
  if (err) {
    // The bare message, also "record not found" for a sender without a row.
    ctx.Answer(EscapeMarkdown(err->Message()));
    return;
  }
  std::string text = EscapeMarkdown(user.Greeting) + ", " + EscapeMarkdown(user.Name) + "!";
  text += "\nСписок твоих вайфу:";
  auto [waifus, waifusErr] = psql::GetUserWaifus(user.ID);
  if (waifusErr) {
    ctx.Error(*waifusErr);
    return;
  }
  for (const auto& waifu : waifus) text += "\n" + WaifuListLine(waifu);
  ctx.Answer(text);
}

void waifuList(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  auto [waifus, err] = psql::GetAllWaifus();
  if (err) {
    ctx.Answer(EscapeMarkdown(err->Message()));
    return;
  }
  std::string text;
  for (const auto& waifu : waifus) {
    const std::string owner = waifu.Owner ? EscapeMarkdown(waifu.Owner->Name) : "нет";
    if (!text.empty()) text += "\n";
    text += WaifuListLine(waifu) + " Владелец: " + owner;
  }
  // An empty table gives an empty text; the Bot API refuses it and Answer logs that.
  ctx.Answer(text);
}

void sellWaifu(const tessera::MsgContext&, const tessera::DatabaseContext&) {}

}  // namespace plugins::waifus
