/*
 * Puts the HTTP server in front of the bot: each decoded update goes to Submit with the callback
 * that releases its waiting post.
 */
#include "tessera/intake/webhook/webhook_mode.h"

#include "tessera/intake/webhook/webhook_server.h"
#include "utils/host_port.h"

namespace tessera {

utils::Status RunWebhook(Bot& bot, const WebhookSettings& settings) {
  WebhookServerOptions options;
  options.host = settings.ListenHost;
  options.port = settings.ListenPort;
  options.path = settings.Path;
  options.secret = settings.Secret;
  auto [server, err] = WebhookServer::Start(
      options,
      [&bot](Update update, std::function<void()> onFinished) {
        return bot.Submit(std::move(update), std::move(onFinished));
      },
      bot.Logger());
  if (err) bot.Logger().Fatal(*err);
  // Port() gives the bound port: with ListenPort 0 the system picks one.
  bot.Logger().Info("webhook server listening on",
                    utils::JoinHostPort(settings.ListenHost, server->Port()) + settings.Path);
  const utils::Status stopped = bot.RunWithoutPolling();
  // Stopped only after the run, so posts still waiting on their updates can be answered meanwhile.
  server->Stop();
  return stopped;
}

}  // namespace tessera
