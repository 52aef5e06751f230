// Construction of the bot (its parts, wired), its builder operations and its
// lifecycle helpers.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "tessera/dispatch/contain.h"
#include "tessera/durability/reply_capture.h"
#include "tessera/intake/inflight.h"
#include "tessera/ops/metrics.h"
#include "tessera/runtime/runner.h"
#include "utils/thread_name.h"

namespace tessera {

// The background tasks go first, and time_point::max lets StopTasks wait for them without a limit,
// while the executor gets kStopGrace. The executor is shut down before durable_ is reset because
// spawned update tasks carry a raw pointer to that journal.
void BotParts::Shutdown() {
  StopTasks(std::chrono::steady_clock::time_point::max());
  if (executor_) executor_->Shutdown(kStopGrace);
  if (durable_) durable_->Stop();
  durable_.reset();
  sending_.reset();  // stops the senders; what still waits is dropped and logged
}

std::unique_ptr<Bot> NewBot(BotSettings& settings) {
  std::unique_ptr<Bot> bot(new Bot());
  bot->run_.reset(new BotRunner());
  BotParts& b = *bot->run_;
  b.debug_ = settings.Debug;
  if (!settings.ErrorTemplate.empty()) b.errorTemplate_ = settings.ErrorTemplate;

  // Written back into the caller's settings, which is why they are taken by non-const reference.
  if (settings.LoggerBasePath.empty()) settings.LoggerBasePath = "./";
  const LogLevel& level = settings.Debug ? DEBUG : FATAL;
  // Trailing slashes are cut so that the file names below add exactly one: "./" becomes "." and
  // gives "./main.log", while "/" becomes empty and still gives "/main.log".
  std::string base = settings.LoggerBasePath;
  while (!base.empty() && base.back() == '/') base.pop_back();

  b.logger_ = CreateLogger();
  b.logger_->Level(level).OpenFile(base + "/main.log").PrintTraceback(true);
  if (settings.UseRequestLogger) {
    b.requestLogger_ = CreateLogger();
    b.requestLogger_->Level(level).Prefix("REQUESTS").OpenFile(base + "/requests.log");
  }

  // With an API object from the caller, client_ stays null, and Debug() then has no client whose
  // request logging it could switch.
  if (settings.Api) {
    b.api_ = settings.Api;
  } else {
    auto client = std::make_shared<Client>(settings.Token, settings.ApiURL, NewCurlTransport());
    if (b.debug_) client->LogRequestsTo(b.requestLogger_.get());
    // A plain pointer taken before the move; api_ owns the client and keeps it alive.
    b.client_ = client.get();
    b.api_ = std::move(client);
  }
  PacingLimits limits;
  limits.chatPerSecond = settings.ChatRate;
  limits.groupPerMinute = settings.GroupRate;
  limits.globalPerSecond = settings.GlobalRate;
  limits.burst = settings.Burst;
  // A setting of 0 becomes 1, so a chat's queue has room for at least one message.
  limits.chatCapacity = std::max<size_t>(1, settings.ChatQueue);
  b.replyDrain_ = settings.ReplyDrain;
  b.sending_ = std::make_unique<tessera::Sending>(*b.api_, limits, settings.Retry, *b.logger_);
  b.durableSettings_ = settings;
  // Even without a store there is a journal, so DurableReplyStats, ReplyHealth and RegisterMetrics
  // can use durable_ without a null check. SetReplyStore replaces it.
  b.durable_ = b.NewReplyJournal(nullptr);
  b.poller_ = std::make_unique<tessera::Poller>(*b.api_, *b.sending_, b.intake_, *b.logger_, b.stop_.Taking());
  b.dispatcher_ = std::make_unique<tessera::Dispatcher>(*b.logger_, *bot);
  b.dispatcher_->AddPrefixes(settings.Prefixes);
  // The parts live on the heap under bot->run_, so this pointer stays good when the unique_ptr to
  // the bot is moved to the caller.
  BotParts* self = &b;
  b.executor_ =
      std::make_unique<Executor>([self](const std::string& what) { self->logger_->Error("task failed:", what); },
                                 [self] {
                                   // Taking the mutex for the notify closes a gap: WaitForIdle
                                   // could otherwise find the executor busy, miss this notify and
                                   // only then go to sleep.
                                   std::lock_guard lock(self->idleMu_);
                                   self->idleCv_.notify_all();
                                 },
                                 settings.Workers);
  return bot;
}

std::unique_ptr<send::DurableReplies> BotParts::NewReplyJournal(send::ReplyStore* store) {
  // A chat's bound in memory is the sending queue's (TG_CHAT_QUEUE, in
  // messages); what does not fit there waits in the store.
  send::DurableLimits limits;
  // Both limits get the same number, at least 1: a ReplyQueueLimit of 0 gives 1 and 1.
  limits.storeLimit = std::max<size_t>(1, durableSettings_.ReplyQueueLimit);
  limits.memoryLimit = limits.storeLimit;
  auto journal = std::make_unique<send::DurableReplies>(
      store, send::ReplyOwnerName(durableSettings_.ReplyOwner), limits, *logger_,
      [this](const send::Reply& reply, int64_t storeId, const send::UpdateScope* from) {
        return DeliverReply(reply, storeId, from);
      });
  // Only a journal with a store gets a file of sent marks. If the file cannot be opened, the error
  // is logged and the journal works without it, so start-up goes on.
  if (store && !durableSettings_.SentMarkJournalPath.empty()) {
    auto [marks, err] = send::SentMarkJournal::Open(durableSettings_.SentMarkJournalPath);
    if (err) {
      logger_->Error("sent replies may go out again after a crash while PostgreSQL is away:", err->Message());
    } else {
      journal->UseSentMarkJournal(std::move(marks));
    }
  }
  return journal;
}

// Call this before RegisterMetrics and before updates are handled: both take hold of the journal
// that durable_ has at that moment, and this call replaces it.
BotParts& BotParts::SetReplyStore(std::shared_ptr<send::ReplyStore> store) {
  // Kept in a member because the journal gets only a raw pointer to the store.
  replyStore_ = std::move(store);
  durable_ = NewReplyJournal(replyStore_.get());
  // Updates redelivered after they were handled (their replies are stored) are passed over.
  send::DurableReplies* journal = durable_.get();
  intake_.SetHandledLookup([journal](const std::vector<int64_t>& updateIds) { return journal->Handled(updateIds); });
  if (!replyStore_) return *this;
  // A stored reply is not given up while the Bot API cannot be reached: it
  // waits as long as its update could (a day), and the bounds refuse new ones.
  sending_->KeepStored([journal](int64_t chat, int64_t storeId) { journal->Settled(chat, storeId); },
                       send::kStoredReplyRetryBudget);
  // A stored reply goes out only while it is still this instance's and its
  // chat's older replies are not another's (the fence across instances).
  sending_->CheckStored([journal](const std::vector<int64_t>& ids) { return journal->CheckSend(ids); },
                        [journal](int64_t chat, int64_t storeId) { journal->Fenced(chat, storeId); });
  replyMaxAge_ = std::chrono::duration_cast<std::chrono::milliseconds>(durableSettings_.ReplyMaxAge);
  return *this;
}

// The fields are filled by position, so their order here must follow the struct. The age is turned
// into fractional seconds: 1500 ms becomes 1.5.
tessera::DurableReplyStats BotParts::DurableReplyStats() const {
  const send::DurableStats d = durable_->Stats();
  return tessera::DurableReplyStats{durable_->Durable(),
                                    d.stored,
                                    d.refused,
                                    d.replayed,
                                    d.storeErrors,
                                    d.depth,
                                    std::chrono::duration<double>(d.oldest).count()};
}

// The age of the oldest reply counts only with a durable journal; otherwise zero is passed, so no
// age can exceed the limit.
utils::Status BotParts::ReplyHealth() const {
  const bool durable = durable_->Durable();
  const std::chrono::milliseconds oldest = durable ? durable_->Stats().oldest : std::chrono::milliseconds(0);
  return RepliesHealth(sending_->Stats(), durable, oldest, replyMaxAge_);
}

BotParts& BotParts::UpdateTypes(std::vector<std::string> types) {
  updateTypes_ = std::move(types);
  poller_->AllowUpdates(updateTypes_);
  return *this;
}

// Appends to the list where UpdateTypes replaces it, and hands the poller the whole list again.
// Duplicates stay: adding "message" twice lists it twice.
BotParts& BotParts::AddUpdateType(std::vector<std::string> types) {
  updateTypes_.insert(updateTypes_.end(), types.begin(), types.end());
  poller_->AllowUpdates(updateTypes_);
  return *this;
}

BotParts& BotParts::AddPrefixes(std::vector<std::string> prefixes) {
  dispatcher_->AddPrefixes(std::move(prefixes));
  return *this;
}

BotParts& BotParts::ErrorTemplate(std::string tmpl) {
  errorTemplate_ = std::move(tmpl);
  return *this;
}

// Switches the flag and the client's request log; the level of the loggers stays as NewBot set it.
BotParts& BotParts::Debug(bool debug) {
  debug_ = debug;
  if (client_ != nullptr) client_->LogRequestsTo(debug ? requestLogger_.get() : nullptr);
  return *this;
}

BotParts& BotParts::InitDatabaseContext(DatabaseContext ctx) {
  dispatcher_->InitDatabaseContext(std::move(ctx));
  return *this;
}

BotParts& BotParts::AddDatabaseLogger(const std::function<LoggerWriter(const DatabaseContext&)>& writer) {
  // The writer is built at once from the current database context, so InitDatabaseContext has to
  // come before this call.
  LoggerWriter w = writer(DbContext());
  logger_->AddWriters({w});
  if (requestLogger_) requestLogger_->AddWriters({w});
  return *this;
}

BotParts& BotParts::AddPlugins(std::vector<std::optional<Plugin>> plugins) {
  dispatcher_->AddPlugins(std::move(plugins));
  return *this;
}

BotParts& BotParts::AddMiddleware(std::vector<Middleware> middlewares) {
  dispatcher_->AddMiddleware(std::move(middlewares));
  return *this;
}

BotParts& BotParts::SetUnknownCommandHandler(CommandExecutor handler) {
  dispatcher_->SetUnknownCommandHandler(std::move(handler));
  return *this;
}

const std::vector<std::string>& BotParts::Prefixes() const { return dispatcher_->Prefixes(); }

const std::string& BotParts::Username() const { return username_; }

void BotParts::LogErrorReply(const std::string& word, const utils::Error& err) {
  // Note may return nothing, and then this error reply leaves no line in the log.
  if (auto line = errorReplies_.Note(word, err, ErrorReplyLog::Clock::now())) logger_->Error(*line);
}

tessera::Logger& BotParts::Logger() { return *logger_; }

const DatabaseContext& BotParts::DbContext() const { return dispatcher_->DbContext(); }

const std::string& BotParts::ErrorTemplateText() const { return errorTemplate_; }

void BotParts::StartTask(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back([this, task = std::move(task)](std::stop_token stop) {
    utils::NameThisThread("task");
    // An exception that left a jthread's function would terminate the process, so it is contained
    // and logged here.
    if (auto err = RunContained([&] { task(stop); })) logger_->Error("task failed:", err->Message());
  });
}

// Returns how many tasks were not yet joined at `until`. The joiner goes through them in order: if
// the second of three hangs, the count stays at 1 and the result is 2, even if the third has
// ended.
size_t BotParts::StopTasks(std::chrono::steady_clock::time_point until) {
  auto tasks = std::make_shared<std::vector<std::jthread>>();
  {
    std::lock_guard lock(tasksMu_);
    for (auto& t : tasks_) t.request_stop();
    // The tasks are moved out so that they are joined without tasksMu_, which a task calling
    // StartTask needs. A task started after the swap lands in the emptied list and is not stopped
    // by this call.
    tasks->swap(tasks_);
  }
  if (tasks->empty()) return 0;
  // A task stuck in a call is not waited for past `until`: the joiner that
  // waits for it is left behind, owning the tasks.
  struct Ends {
    std::mutex mu;
    std::condition_variable cv;
    size_t ended = 0;  // guarded by mu
  };
  // Shared with the joiner because a detached one still locks and counts here after this function
  // has returned.
  auto ends = std::make_shared<Ends>();
  std::thread joiner([tasks, ends] {
    for (auto& t : *tasks) {
      t.join();
      std::lock_guard lock(ends->mu);
      ++ends->ended;
      ends->cv.notify_all();
    }
  });
  std::unique_lock lock(ends->mu);
  ends->cv.wait_until(lock, until, [&] { return ends->ended == tasks->size(); });
  const size_t stuck = tasks->size() - ends->ended;
  lock.unlock();
  if (stuck == 0) {
    joiner.join();
  } else {
    joiner.detach();
  }
  return stuck;
}

void BotParts::Spawn(Task task) { executor_->Spawn(std::move(task)); }

void BotParts::Spawn(const send::UpdateScope* from, UpdateTask task) {
  if (!task) return;
  // A null scope and a scope without a ticket are treated alike: the task runs bound to no update.
  std::shared_ptr<UpdateTicket> ticket = from ? from->Ticket() : nullptr;
  if (!ticket) {
    // Of no update: its scope captures nothing, as a change outside any update.
    executor_->Spawn([task = std::move(task)] {
      send::UpdateScope none;
      task(none);
    });
    return;
  }
  // The task holds its update until it ends, also by an exception. A task
  // dropped unrun at the end leaves its update unfinished (not confirmed).
  Hold(*ticket);
  send::ReplyJournal* journal = durable_.get();
  executor_->Spawn([ticket = std::move(ticket), journal, task = std::move(task)] {
    // Declared before the scope and therefore destroyed after it: the scope closes while the
    // update is still held, and only then is the hold released.
    struct Releaser {
      UpdateTicket& t;
      ~Releaser() { Release(t); }
    } releaser{*ticket};
    // The task's own scope: the replies of a store change made in it wait for
    // its commit (reply_capture.h), and what it spawns holds the update too.
    const int64_t id = ticket->id;
    send::UpdateScope scope(ticket, id, journal);
    task(scope);
  });
}

// The numbers are read one after another with no common lock here, so under load they may not add
// up exactly.
BotStats BotParts::Stats() const {
  const InFlight& f = intake_.Tickets();
  return BotStats{f.Received(), f.Handled(), f.Skipped(), intake_.Updates().Length(), f.Unfinished()};
}

void BotParts::SetPollObserver(std::function<void(bool ok)> f) { poller_->SetObserver(std::move(f)); }

void BotParts::SetPollStartObserver(std::function<void()> f) { poller_->SetStartObserver(std::move(f)); }

void BotParts::SetHeartbeatObserver(std::function<void()> f) { poller_->SetHeartbeat(std::move(f)); }

void BotParts::RegisterMetrics(MetricsRegistry& registry) const {
  // The callbacks keep a pointer and read the intake when they are called, so the registry must
  // not be rendered after these parts are gone.
  const Intake* in = &intake_;
  registry.AddCounter("tessera_updates_received_total", "Updates received from getUpdates.",
                      [in] { return static_cast<double>(in->Tickets().Received()); });
  registry.AddCounter("tessera_updates_handled_total", "Updates dispatched to the plugins.",
                      [in] { return static_cast<double>(in->Tickets().Handled()); });
  registry.AddCounter("tessera_updates_skipped_total", "Updates received but not dispatched.",
                      [in] { return static_cast<double>(in->Tickets().Skipped()); });
  registry.AddGauge("tessera_update_queue_depth", "Updates waiting in the update queue.",
                    [in] { return static_cast<double>(in->Updates().Length()); });
  registry.AddGauge("tessera_updates_in_flight", "Updates whose tasks are still running.",
                    [in] { return static_cast<double>(in->Tickets().Unfinished()); });
  sending_->RegisterMetrics(registry);
  durable_->RegisterMetrics(registry);
}

void BotParts::SetCommandObserver(std::function<void(const std::string& word, std::chrono::nanoseconds elapsed)> f) {
  dispatcher_->SetCommandObserver(std::move(f));
}

void BotParts::WaitForIdle() {
  // dispatching_ covers the update that has left the queue but whose tasks are not spawned yet;
  // queue and executor alone would look idle at that moment.
  auto dispatchIdle = [&] { return intake_.Updates().IsEmpty() && !dispatching_ && executor_->Idle(); };
  for (;;) {
    {
      std::unique_lock lock(idleMu_);
      idleCv_.wait(lock, dispatchIdle);
    }
    // Replies come only from tasks: once those are over, the outgoing queue empties on its own.
    sending_->WaitIdle();
    // Both sides are checked again together, since an update may have arrived while the sending
    // queue emptied; its task could still produce a reply, so the loop starts over.
    std::lock_guard lock(idleMu_);
    if (dispatchIdle() && sending_->Idle()) return;
  }
}

void BotParts::Close() {
  utils::Status err = logger_->CloseFile();
  if (err) {
    // Goes to standard output because the log file is the very thing that failed to close.
    std::cout << err->Message() << "\n" << std::flush;
    return;
  }
  std::cout << "log closed\n" << std::flush;
}

}  // namespace tessera
