// Webhook mode as an update source: start-up sets the webhook (URL, secret,
// the kinds of updates, max_connections), the webhook server hands every
// post to intake's Submit, and the server stops after the orderly stop.
// Posts arriving while the bot stops are answered 503, so Telegram sends them
// again (to another instance, through the load balancer).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessera/delivery/sending.h"
#include "tessera/intake/source.h"
#include "tessera/intake/webhook/webhook_server.h"
#include "tessera/intake/webhook/webhook_settings.h"
#include "tessera/ops/logger.h"

namespace tessera {

class WebhookSource : public UpdateSource {
 public:
  WebhookSource(WebhookSettings settings, const Sending& sending, Logger& logger);
  ~WebhookSource() override;

  // setWebhook with the handled update kinds when allowedUpdates is empty.
  utils::Status Prepare(const std::vector<std::string>& allowedUpdates) override;
  // Starts the server; an error when it cannot listen.
  utils::Status Open(Intake& intake) override;
  // The server's threads hand the updates in; this thread only beats the
  // heartbeat (when set) until the stop.
  void Run(Intake& intake, std::stop_token stop) override;
  // Called at the start of Run and every `every` after (webhook mode polls
  // nothing: /healthz and the systemd watchdog are told the bot runs). Set before Run.
  void SetHeartbeat(std::function<void()> beat, std::chrono::milliseconds every) {
    beat_ = std::move(beat);
    beatEvery_ = every;
  }
  void Close(Intake& intake) override;
  std::string LeftOver(const Intake& intake) const override;

 private:
  const WebhookSettings settings_;
  const Sending& sending_;
  Logger& logger_;
  std::unique_ptr<WebhookServer> server_;
  std::function<void()> beat_;
  std::chrono::milliseconds beatEvery_{10000};
};

}  // namespace tessera
