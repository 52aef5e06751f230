// The update loop: the source on a thread of its own, the dispatcher on the
// calling thread, the orderly stop on Stop, SIGINT and SIGTERM, and the log
// files reopened on SIGHUP.
#include <cstdio>
#include <optional>

#include "tessera/intake/startup_check.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/signals.h"

namespace tessera {

utils::Status Bot::Prepare(UpdateSource& source) { return source.Prepare(updateTypes_); }

utils::Status Bot::Run() { return Run(*poller_); }

// Log rotation has moved the files away; a file that cannot be reopened keeps the old one.
void Bot::ReopenLogs() {
  bool reopened = true;
  for (tessera::Logger* logger : {logger_.get(), requestLogger_.get()}) {
    if (logger == nullptr) continue;
    if (auto err = logger->ReopenFile()) {
      reopened = false;
      logger_->Error("reopening the log file:", err->Message());
    }
  }
  if (reopened) logger_->Info("log files reopened");
}

utils::Status Bot::Run(UpdateSource& source) {
  if (Prefixes().empty()) logger_->Fatal("no prefixes defined");
  if (!dispatcher_->HasPlugins()) logger_->Fatal("no plugins defined");
  if (auto err = source.Open(intake_)) logger_->Fatal(*err);
  SignalWatch signals(
      [this] {
        logger_->Info("stop signal: taking no more updates, finishing the taken ones");
        RequestStop();
      },
      [this, &source] { ForceStop(source); }, [this] { ReopenLogs(); });
  CheckToken(*client_, *logger_, stop_.Taking(),
             [this](std::chrono::milliseconds wait, std::stop_token stop) { poller_->Pause(wait, stop); });
  logger_->Info("Bot running. Press CTRL+C to exit.");

  // The source stops first, then the dispatcher once the queue is drained.
  std::stop_source dispatcherStop;
  std::jthread taking([this, &source, &dispatcherStop] {
    source.Run(intake_, stop_.Taking());
    // Nothing is taken after this point: the dispatcher may stop once the queue is drained.
    dispatcherStop.request_stop();
  });

  const std::stop_token dispatchStop = dispatcherStop.get_token();
  while (intake_.Updates().WaitNotEmpty(dispatchStop)) {
    if (stop_.PastGrace()) break;
    DispatchOnce();
  }
  taking.join();
  intake_.Close();
  while (!stop_.PastGrace() && DispatchOnce()) {
  }

  // Orderly stop: the taken updates get the grace to finish, long-lived tasks
  // are stopped, and the source confirms what finished.
  const bool finished = intake_.Tickets().WaitAllFinished(stop_.GraceDeadline());
  // Replies handed to the outgoing queue go out before the bot confirms and ends.
  sending_->Drain(replyDrain_);
  StopTasks();
  source.Close(intake_);
  utils::Status outcome;
  if (!finished) {
    const std::string again = source.LeftOver(intake_);
    logger_->Error("stop grace of", std::chrono::duration_cast<std::chrono::seconds>(stop_.Grace()).count(),
                   "s ran out:", again);
    outcome = utils::Error(again);
  }
  Close();
  return outcome;
}

void Bot::RequestStop() {
  intake_.StopTaking();
  stop_.Request();
}

void Bot::Stop() { RequestStop(); }

// Run's thread is left as it is: it would close the log under this one.
void Bot::ForceStop(UpdateSource& source) {
  const size_t again = intake_.Tickets().Known();
  source.Abandon(intake_);
  std::fflush(nullptr);
  logger_->Fatal("second stop signal:", again, "updates will come again on the next start");
}

utils::Status Bot::Submit(Update update, std::function<void()> onFinished) {
  return intake_.Submit(std::move(update), std::move(onFinished));
}

bool Bot::DispatchOnce() {
  {
    std::lock_guard lock(idleMu_);
    if (intake_.Updates().IsEmpty()) return false;
    dispatching_ = true;  // set before the update leaves the queue, for WaitForIdle
  }
  TakenUpdate taken = intake_.Updates().Dequeue();
  {
    // Tasks spawned while dispatching hold the update's ticket.
    TicketScope scope(taken.ticket);
    dispatcher_->Dispatch(taken.update);
  }
  if (taken.ticket) Release(*taken.ticket);
  {
    std::lock_guard lock(idleMu_);
    dispatching_ = false;
  }
  idleCv_.notify_all();
  return true;
}

utils::Result<std::vector<Update>> Bot::Updates() { return poller_->Updates(); }

}  // namespace tessera
