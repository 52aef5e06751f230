// Construction of the bot, its builder operations and its lifecycle helpers.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "tessera/ops/metrics.h"
#include "tessera/runtime/bot_state.h"

namespace tessera {

Bot::Bot() : state_(std::make_unique<State>()) {}

Bot::~Bot() {
  {
    std::lock_guard lock(state_->tasksMu);
    for (auto& t : state_->tasks) t.request_stop();
  }
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(state_->tasksMu);
    tasks.swap(state_->tasks);
  }
  tasks.clear();  // joins
  if (state_->executor) state_->executor->Shutdown(kStopGrace);
  state_->sending.reset();  // stops the senders; what still waits is dropped and logged
}

std::unique_ptr<Bot> NewBot(BotSettings& settings) {
  std::unique_ptr<Bot> bot(new Bot());
  Bot::State& s = *bot->state_;
  s.debug = settings.Debug;
  s.prefixes = settings.Prefixes;
  if (!settings.ErrorTemplate.empty()) s.errorTemplate = settings.ErrorTemplate;

  if (settings.LoggerBasePath.empty()) settings.LoggerBasePath = "./";
  const LogLevel& level = settings.Debug ? DEBUG : FATAL;
  std::string base = settings.LoggerBasePath;
  while (!base.empty() && base.back() == '/') base.pop_back();

  s.logger = CreateLogger();
  s.logger->Level(level).OpenFile(base + "/main.log").PrintTraceback(true);
  if (settings.UseRequestLogger) {
    s.requestLogger = CreateLogger();
    s.requestLogger->Level(level).Prefix("REQUESTS").OpenFile(base + "/requests.log");
  }

  s.client = std::make_unique<Client>(settings.Token, settings.ApiURL, NewCurlTransport());
  if (s.debug) s.client->LogRequestsTo(s.requestLogger.get());
  Bot::State* state = &s;
  s.executor =
      std::make_unique<Executor>([state](const std::string& what) { state->logger->Error("task failed:", what); },
                                 [state] { state->NotifyIdleChange(); });
  PacingLimits limits;
  limits.chatPerSecond = settings.ChatRate;
  limits.groupPerMinute = settings.GroupRate;
  limits.globalPerSecond = settings.GlobalRate;
  limits.burst = settings.Burst;
  limits.chatCapacity = std::max<size_t>(1, settings.ChatQueue);
  s.replyDrain = settings.ReplyDrain;
  s.sending = std::make_unique<Sending>(*s.client, limits, settings.Retry, *s.logger);
  return bot;
}

Bot& Bot::UpdateTypes(std::vector<std::string> types) {
  state_->updateTypes = std::move(types);
  return *this;
}

Bot& Bot::AddUpdateType(std::vector<std::string> types) {
  state_->updateTypes.insert(state_->updateTypes.end(), types.begin(), types.end());
  return *this;
}

Bot& Bot::AddPrefixes(std::vector<std::string> prefixes) {
  state_->prefixes.insert(state_->prefixes.end(), prefixes.begin(), prefixes.end());
  return *this;
}

Bot& Bot::ErrorTemplate(std::string tmpl) {
  state_->errorTemplate = std::move(tmpl);
  return *this;
}

Bot& Bot::Debug(bool debug) {
  state_->debug = debug;
  state_->client->LogRequestsTo(debug ? state_->requestLogger.get() : nullptr);
  return *this;
}

Bot& Bot::InitDatabaseContext(DatabaseContext ctx) {
  state_->dbContext = std::move(ctx);
  return *this;
}

Bot& Bot::AddDatabaseLogger(const std::function<LoggerWriter(const DatabaseContext&)>& writer) {
  LoggerWriter w = writer(DbContext());
  state_->logger->AddWriters({w});
  if (state_->requestLogger) state_->requestLogger->AddWriters({w});
  return *this;
}

Bot& Bot::AddPlugins(std::vector<std::optional<Plugin>> plugins) {
  const size_t first = state_->plugins.size();
  for (auto& p : plugins) {
    if (p) state_->plugins.push_back(std::move(*p));  // an empty builder gave no plugin
  }
  for (size_t i = first; i < state_->plugins.size(); ++i) {
    state_->logger->Debug("plugins with name \"" + state_->plugins[i].Name + "\" was registered");
  }
  return *this;
}

Bot& Bot::AddMiddleware(std::vector<Middleware> middlewares) {
  std::stable_sort(middlewares.begin(), middlewares.end(), [](const Middleware& a, const Middleware& b) {
    if (a.Order != b.Order) return a.Order < b.Order;
    return a.Name < b.Name;
  });
  for (const auto& m : middlewares) state_->middlewares.push_back(m);
  for (const auto& m : middlewares) {
    state_->logger->Debug("middleware with name \"" + m.Name + "\" was registered");
  }
  return *this;
}

tessera::Logger& Bot::Logger() { return *state_->logger; }

const DatabaseContext& Bot::DbContext() const {
  static const DatabaseContext kNone;
  return state_->dbContext ? *state_->dbContext : kNone;
}

void Bot::StartTask(std::function<void(std::stop_token)> task) {
  Bot::State* state = state_.get();
  std::lock_guard lock(state_->tasksMu);
  state_->tasks.emplace_back([state, task = std::move(task)](std::stop_token stop) {
    try {
      task(stop);
    } catch (const std::exception& e) {
      state->logger->Error("task failed:", e.what());
    } catch (...) {
      state->logger->Error("task failed");
    }
  });
}

void Bot::Spawn(std::function<void()> task) {
  std::shared_ptr<UpdateTicket> ticket = CurrentTicket();
  if (!ticket) {
    state_->executor->Spawn(std::move(task));
    return;
  }
  // The task holds its update until it ends, also by an exception. A task
  // dropped unrun at the end leaves its update unfinished (not confirmed).
  Hold(*ticket);
  state_->executor->Spawn([ticket, task = std::move(task)] {
    struct Releaser {
      UpdateTicket& t;
      ~Releaser() { Release(t); }
    } releaser{*ticket};
    TicketScope scope(ticket);
    task();
  });
}

BotStats Bot::Stats() const {
  const State& s = *state_;
  return BotStats{s.inflight.Received(), s.inflight.Handled(), s.inflight.Skipped(), s.updateQueue.Length(),
                  s.inflight.Unfinished()};
}

void Bot::RegisterMetrics(MetricsRegistry& registry) const {
  const State* s = state_.get();
  registry.AddCounter("tessera_updates_received_total", "Updates received from getUpdates.",
                      [s] { return static_cast<double>(s->inflight.Received()); });
  registry.AddCounter("tessera_updates_handled_total", "Updates dispatched to the plugins.",
                      [s] { return static_cast<double>(s->inflight.Handled()); });
  registry.AddCounter("tessera_updates_skipped_total", "Updates received but not dispatched.",
                      [s] { return static_cast<double>(s->inflight.Skipped()); });
  registry.AddGauge("tessera_update_queue_depth", "Updates waiting in the update queue.",
                    [s] { return static_cast<double>(s->updateQueue.Length()); });
  registry.AddGauge("tessera_updates_in_flight", "Updates whose tasks are still running.",
                    [s] { return static_cast<double>(s->inflight.Unfinished()); });
  s->sending->RegisterMetrics(registry);
}

void Bot::SetPollObserver(std::function<void(bool ok)> f) { state_->pollObserver = std::move(f); }

void Bot::SetPollStartObserver(std::function<void()> f) { state_->pollStartObserver = std::move(f); }

void Bot::SetCommandObserver(std::function<void(const std::string& word, std::chrono::nanoseconds elapsed)> f) {
  state_->commandObserver = std::move(f);
}

void Bot::SetTimingsForTesting(int64_t longPollSeconds, std::chrono::milliseconds stallMargin,
                               std::chrono::milliseconds stopGrace) {
  state_->longPollSeconds = longPollSeconds;
  state_->pollStallMargin = stallMargin;
  state_->stopGrace = stopGrace;
}

void Bot::WaitForIdle() {
  State& s = *state_;
  auto dispatchIdle = [&] { return s.updateQueue.IsEmpty() && !s.dispatching && s.executor->Idle(); };
  for (;;) {
    {
      std::unique_lock lock(s.idleMu);
      s.idleCv.wait(lock, dispatchIdle);
    }
    // Replies come only from tasks: once those are over, the outgoing queue empties on its own.
    s.sending->WaitIdle();
    std::lock_guard lock(s.idleMu);
    if (dispatchIdle() && s.sending->Idle()) return;
  }
}

void Bot::Close() {
  utils::Status err = state_->logger->CloseFile();
  if (err) {
    std::cout << err->Message() << "\n" << std::flush;
    return;
  }
  std::cout << "log closed\n" << std::flush;
}

const std::string& Bot::ErrorTemplateText() const { return state_->errorTemplate; }

int64_t Bot::UpdateOffset() const { return state_->inflight.Offset(); }

void Bot::SetPollWaitForTesting(std::function<void(std::chrono::milliseconds)> wait) {
  state_->pollWait = std::move(wait);
}

}  // namespace tessera
