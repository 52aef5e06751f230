/*
 * Answers with a card of the player's group: discount, income multiplier, waifu limit, and a line
 * for each special access the group grants. The player's row is created first if there is none.
 */
#include <string>
#include <vector>

#include "database/psql/store.h"
#include "plugins/economy/commands.h"
#include "plugins/markdown.h"

namespace plugins::economy {

namespace psql = database::psql;

void aboutGroup(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  auto [user, err] = psql::GetOrCreateUser(ctx.FromID, SenderFirstName(ctx));
  if (err) return ctx.Error(*err);
  if (!user.Group) return ctx.Error(MissingGroupError());
  const psql::Group& group = *user.Group;

  // Sale is the fraction of the price still paid: 0.85 gives 100 - 85, a discount of 15%.
  const double discount = 100.0 - group.Sale.ToDouble() * 100.0;
  std::vector<std::string> lines = {
      Sprintf("%s, %s!", EscapeMarkdown(user.Greeting).c_str(), EscapeMarkdown(user.Name).c_str()),
      Sprintf("📝Твоя группа: %s", EscapeMarkdown(group.Name).c_str()),
      Sprintf("📉Твоя скидка: %.0f%%", discount),
      Sprintf("📈Твой множитель: x%.2f", group.Multiplier.ToDouble()),
      Sprintf("👩🏼Максимум вайфу: %lld", static_cast<long long>(group.MaxWaifus)),
  };
  if (group.IsVip) lines.emplace_back("🎏Доступ к ВИП функциям: ✅");
  if (group.IsAdmin) lines.emplace_back("🖥️Доступ к админ функциям: ✅");
  if (group.IsTester) lines.emplace_back("🔓Бета-тестер: ✅");
  ctx.Answer(Join(lines, "\n"));
}

}  // namespace plugins::economy
