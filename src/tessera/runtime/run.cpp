// The update loop: the source and the dispatcher each on a thread of its own
// (Run waits for them within the stop's grace), the orderly stop on Stop,
// SIGINT and SIGTERM, and the log files reopened on SIGHUP.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tessera/durability/reply_capture.h"
#include "tessera/intake/startup_check.h"
#include "tessera/runtime/runner.h"
#include "tessera/runtime/signals.h"
#include "utils/thread_name.h"

namespace tessera {
namespace {

// Before the stop Run looks at the stop this often; from its start, it waits
// until the end of the grace at most.
constexpr std::chrono::seconds kStopLook{1};
// Long-lived tasks are asked to stop once the updates had their grace; they get
// at least this long to end even when the grace is spent.
constexpr std::chrono::seconds kTaskStopWait{1};
// How long the stop waits for the source's Run to return before closing it.
constexpr std::chrono::seconds kSourceEndWait{3};

}  // namespace

// Waits under mu until done, or until the stop grace has run out once a stop began.
// Until the stop this thread reads the signals itself; from the stop on (it
// is busy stopping) the signal watch's own thread does.
bool BotRunner::WaitWithinGrace(std::mutex& mu, std::condition_variable& cv, const bool& done, SignalWatch& signals) {
  std::unique_lock lock(mu);
  while (!done) {
    if (!stop_.Requested()) {
      lock.unlock();
      const bool served = signals.Serve(kStopLook);
      lock.lock();
      if (!served) cv.wait_for(lock, kStopLook);
      continue;
    }
    signals.Background();
    return cv.wait_until(lock, stop_.GraceDeadline(), [&] { return done; });
  }
  signals.Background();
  return true;
}

utils::Status BotRunner::Prepare(UpdateSource& source) { return source.Prepare(updateTypes_); }

utils::Status BotRunner::Run() { return Run(*poller_); }

// Log rotation has moved the files away; a file that cannot be reopened keeps the old one.
void BotRunner::ReopenLogs() {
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

utils::Status BotRunner::Run(UpdateSource& source) {
  if (Prefixes().empty()) logger_->Fatal("no prefixes defined");
  if (!dispatcher_->HasPlugins()) logger_->Fatal("no plugins defined");
  if (auto err = source.Open(intake_)) logger_->Fatal(*err);
  SignalWatch signals(
      [this] {
        logger_->Info("stop signal: taking no more updates, finishing the taken ones");
        RequestStop();
      },
      [this, &source] { ForceStop(source); }, [this] { ReopenLogs(); });
  CheckToken(
      *api_, *logger_, stop_.Taking(),
      [this](std::chrono::milliseconds wait, std::stop_token stop) { poller_->Pause(wait, stop); }, &username_);
  // Replies an earlier run left go out first, in order.
  if (auto err = durable_->Start()) logger_->Fatal("the reply store cannot be read:", err->Message());
  logger_->Info("Bot running. Press CTRL+C to exit.");

  // The source stops first, then the dispatcher once the queue is drained.
  // The dispatcher runs on a thread of its own, so that one stuck in a call (a
  // middleware waiting on a silent store) cannot hold the stop past its grace:
  // Run then goes on without it, and the thread owns what it shares with Run.
  struct Dispatching {
    std::stop_source dispatcherStop;
    std::mutex mu;
    std::condition_variable cv;
    bool dispatched = false;  // guarded by mu
    bool taken = false;       // guarded by mu: the source's Run returned
  };
  auto d = std::make_shared<Dispatching>();
  // The taking thread is detached and says through `taken` that it is done,
  // so a dispatcher left stuck at the stop leaves no thread behind unjoined.
  std::thread([this, &source, d] {
    utils::NameThisThread("intake");
    source.Run(intake_, stop_.Taking());
    // Nothing is taken after this point: the dispatcher may stop once the queue is drained.
    d->dispatcherStop.request_stop();
    std::lock_guard lock(d->mu);
    d->taken = true;
    d->cv.notify_all();
  }).detach();
  std::thread dispatching([this, d] {
    utils::NameThisThread("dispatch");
    const std::stop_token dispatchStop = d->dispatcherStop.get_token();
    while (intake_.Updates().WaitNotEmpty(dispatchStop)) {
      if (stop_.PastGrace()) break;
      DispatchOnce();
    }
    {
      std::unique_lock lock(d->mu);
      d->cv.wait(lock, [&] { return d->taken; });
    }
    intake_.Close();
    while (!stop_.PastGrace() && DispatchOnce()) {
    }
    std::lock_guard lock(d->mu);
    d->dispatched = true;
    d->cv.notify_all();
  });
  if (WaitWithinGrace(d->mu, d->cv, d->dispatched, signals)) {
    dispatching.join();
  } else {
    dispatching.detach();
    logger_->Error("the dispatcher is stuck in a call at the end of the stop grace; stopping without it");
    intake_.Close();
  }

  // Orderly stop: the taken updates get the grace to finish, long-lived tasks
  // are stopped, and the source confirms what finished.
  const bool finished = intake_.Tickets().WaitAllFinished(stop_.GraceDeadline());
  // Replies handed to the outgoing queue go out before the bot confirms and ends.
  sending_->Drain(replyDrain_);
  const size_t stuckTasks =
      StopTasks(std::max(stop_.GraceDeadline(), std::chrono::steady_clock::now() + kTaskStopWait));
  // Writes what is settled and ends the lease: another instance may send what is left.
  durable_->Stop();
  {
    // The source's last poll is aborted at the stop; it confirms after that.
    std::unique_lock lock(d->mu);
    if (!d->cv.wait_for(lock, kSourceEndWait, [&] { return d->taken; })) {
      logger_->Error("the update source did not end; closing it all the same");
    }
  }
  source.Close(intake_);
  utils::Status outcome;
  if (!finished) {
    const std::string again = source.LeftOver(intake_);
    logger_->Error("stop grace of", std::chrono::duration_cast<std::chrono::seconds>(stop_.Grace()).count(),
                   "s ran out:", again);
    outcome = utils::Error(again);
  }
  if (stuckTasks > 0) {
    const std::string stuck = std::to_string(stuckTasks) + " long-lived tasks did not end within the stop grace";
    logger_->Error(stuck);
    if (!outcome) outcome = utils::Error(stuck);
  }
  Close();
  return outcome;
}

void BotRunner::RequestStop() {
  intake_.StopTaking();
  stop_.Request();
}

void BotRunner::Stop() { RequestStop(); }

// Run's thread is left as it is: it would close the log under this one.
void BotRunner::ForceStop(UpdateSource& source) {
  const size_t again = intake_.Tickets().Known();
  source.Abandon(intake_);
  std::fflush(nullptr);
  logger_->Fatal("second stop signal:", again, "updates will come again on the next start");
}

utils::Status BotRunner::Submit(SharedUpdate update, std::function<void()> onFinished) {
  return intake_.Submit(std::move(update), std::move(onFinished));
}

bool BotRunner::DispatchOnce() {
  {
    std::lock_guard lock(idleMu_);
    if (intake_.Updates().IsEmpty()) return false;
    dispatching_ = true;  // set before the update leaves the queue, for WaitForIdle
  }
  TakenUpdate taken = intake_.Updates().Dequeue();
  {
    // The dispatcher's own scope: the tasks it spawns and the replies of its
    // middlewares hold the update's ticket; its changes capture nothing.
    send::UpdateScope scope(taken.ticket, 0, nullptr);
    dispatcher_->Dispatch(std::move(taken.update), &scope);
  }
  if (taken.ticket) Release(*taken.ticket);
  {
    std::lock_guard lock(idleMu_);
    dispatching_ = false;
  }
  idleCv_.notify_all();
  return true;
}

utils::Result<std::vector<SharedUpdate>> BotRunner::Updates() { return poller_->Updates(); }

}  // namespace tessera
