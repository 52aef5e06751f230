// The webhook source: setWebhook at start-up, the server in front of Submit.
#include "tessera/intake/webhook/webhook_source.h"

#include <condition_variable>

#include "tessera/api/calls.h"
#include "utils/host_port.h"

namespace tessera {

// Registers the webhook with Telegram, then lets the server's own threads pass posted updates to
// the intake while the thread in Run waits for the stop. Open fills server_, and Close or the
// destructor stops it. The registration and the server take their secret from the same settings,
// so the two agree.
WebhookSource::WebhookSource(WebhookSettings settings, const Sending& sending, Logger& logger)
    : settings_(std::move(settings)), sending_(sending), logger_(logger) {}

// Covers a source destroyed without Close, which leaves server_ null.
WebhookSource::~WebhookSource() {
  if (server_) server_->Stop();
}

utils::Status WebhookSource::Prepare(const std::vector<std::string>& allowedUpdates) {
  SetWebhookP params;
  params.URL = settings_.URL;
  params.SecretToken = settings_.Secret;
  params.AllowedUpdates = allowedUpdates.empty() ? HandledUpdateTypes() : allowedUpdates;
  params.MaxConnections = settings_.MaxConnections;
  if (auto err = SetWebhook(sending_, params)) return err;
  logger_.Info("webhook mode: webhook set, updates are taken on",
               settings_.ListenHost + ":" + std::to_string(settings_.ListenPort) + settings_.Path);
  if (settings_.SecretGenerated) {
    logger_.Info("webhook mode: WEBHOOK_SECRET unset, a new secret was made for this start");
  }
  return utils::Ok();
}

utils::Status WebhookSource::Open(Intake& intake) {
  WebhookServerOptions options;
  options.host = settings_.ListenHost;
  options.port = settings_.ListenPort;
  options.path = settings_.Path;
  options.secret = settings_.Secret;
  auto [server, err] = WebhookServer::Start(
      options,
      [&intake](SharedUpdate update, std::function<void()> onFinished) {
        // Called on the server's threads with intake held by reference, so intake has to outlive
        // server_. An error returned here makes the server answer the post 503.
        return intake.Submit(std::move(update), std::move(onFinished));
      },
      logger_);
  if (err) return err;
  server_ = std::move(server);
  // Port() gives the port actually bound, which differs from the setting when that is 0.
  logger_.Info("webhook server listening on",
               utils::JoinHostPort(settings_.ListenHost, server_->Port()) + settings_.Path);
  return utils::Ok();
}

void WebhookSource::Run(Intake&, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    if (beat_) {
      lock.unlock();
      beat_();
      lock.lock();
      // The predicate is constantly false, so a spurious wake-up brings no early beat: only
      // beatEvery_ running out or the stop ends the wait.
      cv.wait_for(lock, stop, beatEvery_, [] { return false; });
    } else {
      cv.wait(lock, stop, [] { return false; });
    }
  }
}

void WebhookSource::Close(Intake&) {
  if (server_) server_->Stop();
  server_.reset();
}

std::string WebhookSource::LeftOver(const Intake& intake) const {
  return std::to_string(intake.Tickets().Unfinished()) + " updates were not finished";
}

}  // namespace tessera
