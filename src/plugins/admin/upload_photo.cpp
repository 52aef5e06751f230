// uploadPhoto: an administrator's photo comes back with its Bot API file id as
// the caption, so the id can be stored as a waifu's image.
#include "database/psql/store.h"
#include "plugins/admin/admin.h"
#include "plugins/markdown.h"
#include "plugins/sender.h"
#include "tessera/dispatch/plugin.h"

namespace plugins {
namespace admin {

void uploadPhoto(const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
  auto [user, err] = database::psql::GetOrCreateUser(ctx.FromID, SenderFirstName(ctx));
  if (err) {
    ctx.Error(*err);
    return;
  }
  if (!user.Group || !user.Group->IsAdmin) return;
  if (!ctx.Msg || ctx.Msg->Photo.empty()) return;
  const std::string& photoId = ctx.Msg->Photo.front().FileID;
  ctx.AnswerPhoto(photoId, EscapeMarkdown(photoId));
}

}  // namespace admin

void RegisterAdmin(tessera::Bot& b) {
  auto plugin = tessera::NewPlugin("Admin").Command(admin::uploadPhoto, "uploadPhoto").Build();
  b.AddPlugins({plugin});
}

}  // namespace plugins
