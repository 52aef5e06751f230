/*
 * Settles with the Bot API, before updates flow, whether they are pushed or polled. The settings
 * choose the branch: a failure to set the webhook is returned to the caller, while failures in the
 * polling branch are logged and reported as success.
 */
#include "tessera/intake/webhook/webhook_startup.h"

namespace tessera {

const std::vector<std::string>& HandledUpdateTypes() {
  static const std::vector<std::string> kTypes = {"message", "callback_query"};
  return kTypes;
}

utils::Status PrepareUpdateSource(Bot& bot, const WebhookSettings& settings) {
  if (settings.Enabled()) {
    SetWebhookP params;
    params.URL = settings.URL;
    params.SecretToken = settings.Secret;
    params.AllowedUpdates = HandledUpdateTypes();
    params.MaxConnections = settings.MaxConnections;
    if (auto err = bot.SetWebhook(params)) return err;
    bot.Logger().Info("webhook mode: webhook set, updates are taken on",
                      settings.ListenHost + ":" + std::to_string(settings.ListenPort) + settings.Path);
    if (settings.SecretGenerated) {
      bot.Logger().Info("webhook mode: WEBHOOK_SECRET unset, a new secret was made for this start");
    }
    return utils::Ok();
  }
  auto [info, err] = bot.GetWebhookInfo();
  if (err) {
    bot.Logger().Error(*err);
    return utils::Ok();
  }
  // An empty URL means no webhook is set, so there is nothing to delete.
  if (info.URL.empty()) return utils::Ok();
  // The false leaves queued updates in place, so those sent while the webhook was set can still be
  // polled.
  if (auto delErr = bot.DeleteWebhook(false)) {
    bot.Logger().Error(*delErr);
    return utils::Ok();
  }
  bot.Logger().Warn("long polling: a webhook was set; deleted it, its", std::to_string(info.PendingUpdateCount),
                    "pending updates are kept for getUpdates");
  return utils::Ok();
}

}  // namespace tessera
