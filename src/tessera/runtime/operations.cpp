// Bot's operations, each handed to what wires the parts (parts.h) or to what
// runs them (runner.h).
#include "tessera/runtime/bot.h"
#include "tessera/runtime/runner.h"

namespace tessera {

// A Bot whose run_ was never set has nothing to stop, hence the test. Shutdown is called in the
// destructor's body because members are destroyed only after it: the tasks, the executor pool and
// the senders end while the parts they use still exist.
Bot::~Bot() {
  if (run_) run_->Shutdown();
}

Bot& Bot::UpdateTypes(std::vector<std::string> types) {
  run_->UpdateTypes(std::move(types));
  // Returns the Bot itself, not the BotParts reference the inner call yields, so that a chain of
  // builder calls stays on Bot.
  return *this;
}

Bot& Bot::AddUpdateType(std::vector<std::string> types) {
  run_->AddUpdateType(std::move(types));
  return *this;
}

Bot& Bot::AddPrefixes(std::vector<std::string> prefixes) {
  run_->AddPrefixes(std::move(prefixes));
  return *this;
}

Bot& Bot::ErrorTemplate(std::string tmpl) {
  run_->ErrorTemplate(std::move(tmpl));
  return *this;
}

Bot& Bot::Debug(bool debug) {
  run_->Debug(debug);
  return *this;
}

Bot& Bot::InitDatabaseContext(DatabaseContext ctx) {
  run_->InitDatabaseContext(std::move(ctx));
  return *this;
}

Bot& Bot::AddDatabaseLogger(const std::function<LoggerWriter(const DatabaseContext&)>& writer) {
  run_->AddDatabaseLogger(writer);
  return *this;
}

Bot& Bot::AddPlugins(std::vector<std::optional<Plugin>> plugins) {
  run_->AddPlugins(std::move(plugins));
  return *this;
}

Bot& Bot::AddMiddleware(std::vector<Middleware> middlewares) {
  run_->AddMiddleware(std::move(middlewares));
  return *this;
}

Bot& Bot::SetUnknownCommandHandler(CommandExecutor handler) {
  run_->SetUnknownCommandHandler(std::move(handler));
  return *this;
}

Bot& Bot::SetReplyStore(std::shared_ptr<send::ReplyStore> store) {
  run_->SetReplyStore(std::move(store));
  return *this;
}

Bot& Bot::SetReplyOwnerCheck(std::function<utils::Result<bool>()> check) {
  // The check goes straight to the reply journal held at this moment and is not kept in BotParts,
  // which is why SetReplyStore has to come first.
  run_->SetReplyOwnerCheck(std::move(check));
  return *this;
}

const std::vector<std::string>& Bot::Prefixes() const { return run_->Prefixes(); }
// Empty until start-up has stored the name from getMe.
const std::string& Bot::Username() const { return run_->Username(); }
void Bot::LogErrorReply(const std::string& word, const utils::Error& err) { run_->LogErrorReply(word, err); }
const std::string& Bot::ErrorTemplateText() const { return run_->ErrorTemplateText(); }
tessera::Logger& Bot::Logger() { return run_->Logger(); }
const DatabaseContext& Bot::DbContext() const { return run_->DbContext(); }

// The task has to watch its token: at the stop the tasks are joined only up to a deadline, and one
// that has not ended by then is left running.
void Bot::StartTask(std::function<void(std::stop_token)> task) { run_->StartTask(std::move(task)); }
void Bot::Spawn(const send::UpdateScope* from, UpdateTask task) { run_->Spawn(from, std::move(task)); }
void Bot::Spawn(Task task) { run_->Spawn(std::move(task)); }

utils::Status Bot::Prepare(UpdateSource& source) { return run_->Prepare(source); }
utils::Status Bot::Run(UpdateSource& source) { return run_->Run(source); }
utils::Status Bot::Run() { return run_->Run(); }
// Both arguments are taken by value and moved on, so a caller that wants to try again after kBusy
// must keep its own copy. In that case onFinished is not called.
utils::Status Bot::Submit(SharedUpdate update, std::function<void()> onFinished) {
  return run_->Submit(std::move(update), std::move(onFinished));
}
void Bot::Stop() { run_->Stop(); }

BotStats Bot::Stats() const { return run_->Stats(); }
void Bot::SetPollObserver(std::function<void(bool ok)> f) { run_->SetPollObserver(std::move(f)); }
void Bot::SetHeartbeatObserver(std::function<void()> f) { run_->SetHeartbeatObserver(std::move(f)); }
void Bot::SetPollStartObserver(std::function<void()> f) { run_->SetPollStartObserver(std::move(f)); }
void Bot::RegisterMetrics(MetricsRegistry& registry) const { run_->RegisterMetrics(registry); }
void Bot::SetCommandObserver(std::function<void(const std::string& word, std::chrono::nanoseconds elapsed)> f) {
  run_->SetCommandObserver(std::move(f));
}
bool Bot::DispatchOnce() { return run_->DispatchOnce(); }
// Must not be called from a task on the executor pool: that task counts as running, so the wait
// could not end.
void Bot::WaitForIdle() { run_->WaitForIdle(); }
void Bot::Close() { run_->Close(); }

utils::Result<std::vector<SharedUpdate>> Bot::Updates() { return run_->Updates(); }
utils::Result<tessera::User> Bot::GetMe() { return run_->GetMe(); }
// Blocks the calling thread until the result is known, so a pool task keeps its worker meanwhile.
// It goes directly to sending and bypasses the reply journal: the message is neither held for a
// store change's commit nor stored durably, unlike one given to QueueMessage.
utils::Result<tessera::Message> Bot::SendMessage(const SendMessageP& params) { return run_->SendMessage(params); }
utils::Result<tessera::Message> Bot::SendPhoto(const SendPhotoP& params) { return run_->SendPhoto(params); }
utils::Status Bot::SetWebhook(const SetWebhookP& params) { return run_->SetWebhook(params); }
utils::Status Bot::DeleteWebhook(bool dropPendingUpdates) { return run_->DeleteWebhook(dropPendingUpdates); }
utils::Result<WebhookInfo> Bot::GetWebhookInfo() { return run_->GetWebhookInfo(); }
utils::Status Bot::SetMyCommands(const std::vector<std::pair<std::string, std::string>>& commandsAndDescriptions) {
  return run_->SetMyCommands(commandsAndDescriptions);
}
// The reply is first offered to the journal. If scope has a capture, it is added there; otherwise
// a durable queue takes it, with update id 0 when scope is null. With neither, it goes to the
// outgoing queue holding the update's ticket. On the two journal paths, params that fail to encode
// are logged and the reply is dropped, with nothing returned to the caller.
void Bot::QueueMessage(const SendMessageP& params, const ReplyAuthor& author, send::UpdateScope* scope) {
  run_->QueueMessage(params, author, scope);
}
void Bot::QueuePhoto(const SendPhotoP& params, const ReplyAuthor& author, send::UpdateScope* scope) {
  run_->QueuePhoto(params, author, scope);
}
tessera::ReplyStats Bot::ReplyStats() const { return run_->ReplyStats(); }
tessera::DurableReplyStats Bot::DurableReplyStats() const { return run_->DurableReplyStats(); }
utils::Status Bot::ReplyHealth() const { return run_->ReplyHealth(); }
// An object result is returned unchanged, which GetMe relies on to decode the user; a plain true
// comes back as {"data": true}. A failed call gives an empty object with the error, so check the
// error first.
utils::Result<nlohmann::json> Bot::request(const std::string& methodName, const nlohmann::json& params) {
  return run_->request(methodName, params);
}

// The part stays owned by the bot, so the reference must not be used after the bot is destroyed.
tessera::Poller& Bot::Poller() { return run_->Poller(); }
tessera::Dispatcher& Bot::Dispatcher() { return run_->Dispatcher(); }
tessera::StopControl& Bot::StopControl() { return run_->StopControl(); }
const tessera::Sending& Bot::Sending() const { return run_->Sending(); }

}  // namespace tessera
