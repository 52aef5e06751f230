/*
 * Answers with the sender's profile as one Markdown message. The sender's row is fetched or
 * created first, then checked for its group and work, and its balance is shortened. Only after
 * these steps are the lines built and joined, so a failure sends an error and never a partial
 * profile. Stored names and the greeting are escaped on the way in.
 */
#include <string>
#include <vector>

#include "database/psql/store.h"
#include "plugins/economy/commands.h"
#include "plugins/markdown.h"
#include "utils/humanize.h"

namespace plugins::economy {

namespace psql = database::psql;

namespace {

// "%s (ID: %d)" of an owned shop item, or "нет".
template <class Item>
std::string ItemText(const std::optional<Item>& item) {
  if (!item) return "нет";
  // The name is escaped here, so callers insert the result as it is.
  return Sprintf("%s (ID: %lld)", EscapeMarkdown(item->Name).c_str(), static_cast<long long>(item->ID));
}

}  // namespace

void profile(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  auto [user, err] = psql::GetOrCreateUser(ctx.FromID, SenderFirstName(ctx));
  if (err) {
    ctx.Answer(EscapeMarkdown(err->Message()));
    return;
  }
  // Group and Work are dereferenced below without another check, so a row lacking either must stop
  // here. The other links are optional and read "нет" when absent.
  if (!user.Group) return ctx.Error(MissingGroupError());
  if (!user.Work) return ctx.Error(MissingWorkError());

  const std::string faction = user.Fraction ? EscapeMarkdown(user.Fraction->Name) : "нет";
  const std::string pair = user.Pair ? EscapeMarkdown(user.Pair->Name) : "нет";
  // needXp is a total, not a remainder: the line below subtracts the experience already held, so
  // 250 needed with 100 held shows 150.
  const auto [level, needXp] = psql::CountLevel(user.Exp);
  (void)level;  // the profile shows the stored level

  auto [shortBalance, shortErr] = utils::Short(user.Balance.String());
  if (shortErr) {
    ctx.Error(*shortErr);
    return;
  }
  const std::vector<std::string> lines = {
      Sprintf("🖤%s, %s🖤", EscapeMarkdown(user.Greeting).c_str(), EscapeMarkdown(user.Name).c_str()),
      Sprintf("🆔ID: %lld", static_cast<long long>(user.ID)),
      Sprintf("🔰Фракция: %s", faction.c_str()),
      Sprintf("📊Группа: %s (ID: %lld, x%.1f)", EscapeMarkdown(user.Group->Name).c_str(),
              static_cast<long long>(user.Group->ID), user.Group->Multiplier.ToDouble()),
      Sprintf("❤️Пара: %s", pair.c_str()),
      Sprintf("💡Уровень: %lld (%lld опыта, %lld опыта до повышения)", static_cast<long long>(user.Level),
              static_cast<long long>(user.Exp), static_cast<long long>(SaturatingSub(needXp, user.Exp))),
      Sprintf("💴Баланс: %s¥ %s, %s₿", utils::DecimalComma(user.Balance).c_str(), shortBalance.c_str(),
              utils::DecimalComma(user.BTC).c_str()),
      Sprintf("💼Работа: %s (ID: %lld)", EscapeMarkdown(user.Work->Name).c_str(), static_cast<long long>(user.Work->ID)),
      Sprintf("🚘Авто: %s", ItemText(user.Auto).c_str()),
      Sprintf("🏢Бизнес: %s", ItemText(user.Business).c_str()),
      Sprintf("👩🦳Горничная: %s", ItemText(user.Maid).c_str()),
      Sprintf("🖥Майнер: %s", ItemText(user.Miner).c_str()),
  };
  ctx.Answer(Join(lines, "\n"));
}

}  // namespace plugins::economy
