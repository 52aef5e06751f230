// The update loop: the poller, the dispatcher, dispatch of commands and
// payloads, Submit, the orderly stop on Stop, SIGINT and SIGTERM, and the
// log files reopened on SIGHUP.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "tessera/dispatch/text.h"
#include "tessera/runtime/bot_state.h"
#include "tessera/send/backoff.h"
#include "utils/thread_name.h"

namespace tessera {
namespace {

// Write end of the self-pipe of the running bot's signal watch; -1 when none.
std::atomic<int> signalPipe{-1};

// What the signal handlers write to the self-pipe, and what ends the watcher.
constexpr char kStopByte = 'S';
constexpr char kReopenByte = 'H';
constexpr char kQuitByte = 'Q';

void WriteSignalByte(char c) {
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  }
  errno = saved;
}

void OnStopSignal(int) { WriteSignalByte(kStopByte); }

void OnReopenSignal(int) { WriteSignalByte(kReopenByte); }

// SIGHUP (log rotation has moved the files away): main.log and requests.log
// are opened anew under their names; a file that cannot be keeps the old one.
void ReopenLogs(Bot::State& s) {
  bool reopened = true;
  for (Logger* logger : {s.logger.get(), s.requestLogger.get()}) {
    if (logger == nullptr) continue;
    if (auto err = logger->ReopenFile()) {
      reopened = false;
      s.logger->Error("reopening the log file:", err->Message());
    }
  }
  if (reopened) s.logger->Info("log files reopened");
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Take nothing new: abort the long poll, stop the poller (and so the dispatcher
// once the queue is drained). The stop grace counts from the first call.
void RequestStop(Bot::State& s) {
  int64_t none = 0;
  s.stopStartedNs.compare_exchange_strong(none, std::max<int64_t>(NowNs(), 1));
  s.abortPoll.store(true);
  { std::lock_guard lock(s.callMu); }
  s.callCv.notify_all();
  s.pollerStop.request_stop();
}

// A second stop signal: confirm what has finished, if the Bot API answers
// within a second, and end the process.
// Run's thread is left as it is: it would close the log under this one.
[[noreturn]] void ForceStop(Bot::State& s) {
  s.logger->Error("second stop signal:", s.inflight.Known(), "updates will come again on the next start");
  if (auto err = detail::ConfirmFinished(s, kForcedConfirmDeadline)) {
    s.logger->Error("confirming the finished updates:", err->Message());
  }
  std::fflush(nullptr);
  std::_Exit(kForcedStopStatus);
}

// Turns SIGINT and SIGTERM into a stop while Run runs, and SIGHUP into
// reopened log files: the handler only writes a byte to a pipe; a watcher
// thread reads it and acts. The second stop signal ends the process.
class SignalWatch {
 public:
  explicit SignalWatch(Bot::State& s) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    int expected = -1;
    if (!signalPipe.compare_exchange_strong(expected, fds[1])) {
      // Another bot of this process already watches the signals.
      close(fds[0]);
      close(fds[1]);
      return;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
    struct sigaction reopen = action;
    reopen.sa_handler = &OnReopenSignal;
    sigaction(SIGHUP, &reopen, &oldHup_);
    watcher_ = std::thread([this, &s] {
      int signals = 0;
      for (;;) {
        char c = 0;
        ssize_t n = read(readFd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == kQuitByte) return;
        if (c == kReopenByte) {
          ReopenLogs(s);
          continue;
        }
        if (++signals == 1) {
          s.logger->Info("stop signal: taking no more updates, finishing the taken ones");
          RequestStop(s);
        } else {
          ForceStop(s);
        }
      }
    });
  }

  ~SignalWatch() {
    if (writeFd_ < 0) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    sigaction(SIGHUP, &oldHup_, nullptr);
    signalPipe.store(-1);
    const char c = kQuitByte;
    [[maybe_unused]] ssize_t n = write(writeFd_, &c, 1);
    watcher_.join();
    close(readFd_);
    close(writeFd_);
  }

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  std::thread watcher_;
};

// Stopping, and the grace has run out.
bool PastGrace(const Bot::State& s) {
  const int64_t start = s.stopStartedNs.load();
  if (start == 0) return false;
  return NowNs() - start > std::chrono::duration_cast<std::chrono::nanoseconds>(s.stopGrace).count();
}

std::chrono::steady_clock::time_point GraceDeadline(const Bot::State& s) {
  const std::chrono::steady_clock::time_point start{std::chrono::nanoseconds(s.stopStartedNs.load())};
  return start + s.stopGrace;
}

// Calls the command observer when a command task ends, also by an exception.
struct CommandTimer {
  const std::function<void(const std::string&, std::chrono::nanoseconds)>& observer;
  const std::string& word;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~CommandTimer() {
    if (observer) observer(word, std::chrono::steady_clock::now() - start);
  }
};

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string DescribeException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::pair<std::string, bool> Bot::checkPrefixes(const std::string& text) const {
  for (const auto& p : state_->prefixes) {
    if (StartsWith(text, p)) return {p, true};
  }
  return {"", false};
}

void Bot::Dispatch(const Update& update) {
  State& s = *state_;
  const DatabaseContext& db = DbContext();
  MsgContext ctx;
  try {
    ctx.Bot = this;
    ctx.Update = update;
    if (update.Message) {
      ctx.Msg = update.Message;
      if (update.Message->From) ctx.FromID = update.Message->From->ID;
    }
  } catch (...) {
    s.logger->Error("dispatch failed:", DescribeException());
    return;
  }
  for (const auto& m : s.middlewares) {
    try {
      m.Execute(ctx, db);
    } catch (...) {
      s.logger->Error("middleware", m.Name, "failed:", DescribeException());
    }
  }
  for (const auto& p : s.plugins) {
    if (!p.UpdateListener) continue;
    try {
      p.UpdateListener(ctx, db);
    } catch (...) {
      s.logger->Error("update listener of", p.Name, "failed:", DescribeException());
    }
  }
  try {
    if (update.CallbackQuery) {
      handleCallback(update, ctx);
    } else {
      handleMessage(update, ctx);
    }
  } catch (...) {
    s.logger->Error("dispatch failed:", DescribeException());
  }
}

bool Bot::DispatchOnce() {
  State& s = *state_;
  {
    std::lock_guard lock(s.idleMu);
    if (s.updateQueue.IsEmpty()) return false;
    s.dispatching = true;  // set before the update leaves the queue, for WaitForIdle
  }
  try {
    TakenUpdate taken = s.updateQueue.Dequeue();
    {
      // Tasks spawned while dispatching hold the update's ticket.
      TicketScope scope(taken.ticket);
      Dispatch(taken.update);
    }
    if (taken.ticket) Release(*taken.ticket);
  } catch (...) {
    s.logger->Error("dispatch failed:", DescribeException());
  }
  {
    std::lock_guard lock(s.idleMu);
    s.dispatching = false;
  }
  s.idleCv.notify_all();
  return true;
}

void Bot::handleMessage(const Update& update, const MsgContext& ctx) {
  if (!update.Message) return;
  const Message& msg = *update.Message;
  // Without a sender, or on behalf of a chat, there is no player of one's own
  // to run a command as; middlewares have seen the update.
  if (!msg.From || msg.SenderChat) return;
  const std::string text = TrimSpace(msg.Text.empty() ? msg.Caption : msg.Text);
  auto [prefix, found] = checkPrefixes(text);
  if (!found) return;
  const std::string rest = TrimSpace(std::string_view(text).substr(prefix.size()));
  const DatabaseContext db = DbContext();
  bool matched = false;
  for (const auto& plugin : state_->plugins) {
    for (const auto& [word, executor] : plugin.Commands) {
      if (!StartsWith(rest, word)) continue;
      matched = true;
      MsgContext copy = ctx;
      copy.Prefix = prefix;
      copy.Text = TrimSpace(std::string_view(rest).substr(word.size()));
      copy.Args = SplitArgs(copy.Text);
      const Plugin* p = &plugin;
      const auto* observer = &state_->commandObserver;
      Spawn([p, observer, word = word, copy = std::move(copy), db] {
        CommandTimer timer{*observer, word};
        p->Execute(word, copy, db);
      });
    }
  }
  // No plugin has the word: the unknown-command handler, when one is set.
  if (!matched && state_->unknownCommand) {
    MsgContext copy = ctx;
    copy.Prefix = prefix;
    copy.Text = rest;
    copy.Args = SplitArgs(copy.Text);
    Spawn([handler = state_->unknownCommand, copy = std::move(copy), db] { handler(copy, db); });
  }
}

void Bot::handleCallback(const Update& update, const MsgContext& ctx) {
  if (!update.CallbackQuery) return;
  const std::string& data = update.CallbackQuery->Data;
  const DatabaseContext db = DbContext();
  for (const auto& plugin : state_->plugins) {
    for (const auto& [key, executor] : plugin.Payloads) {
      if (!StartsWith(data, key)) continue;
      const Plugin* p = &plugin;
      Spawn([p, key = key, copy = ctx, db] { p->ExecutePayload(key, copy, db); });
    }
  }
}

void Bot::Stop() { RequestStop(*state_); }

utils::Status Bot::Submit(Update update, std::function<void()> onFinished) {
  State& s = *state_;
  std::lock_guard lock(s.submitMu);
  if (s.submitClosed || s.abortPoll.load()) return utils::Error("the bot is stopping", utils::ErrorKind::kBusy);
  std::shared_ptr<UpdateTicket> ticket = s.inflight.TakeSubmitted(std::move(onFinished));
  if (!ticket) {
    return utils::Error("busy: " + std::to_string(kMaxInFlight) + " updates in flight", utils::ErrorKind::kBusy);
  }
  ticket->id = update.UpdateID;
  // Never full: the queue's capacity is the in-flight bound.
  if (auto full = s.updateQueue.Enqueue(TakenUpdate{std::move(update), ticket})) {
    return utils::Error("busy: " + full->Message(), utils::ErrorKind::kBusy);
  }
  return utils::Ok();
}

namespace {

void PollLoop(Bot& bot, Bot::State& s) {
  const std::stop_token stop = s.pollerStop.get_token();
  auto pause = [&](std::chrono::milliseconds wait) {
    std::unique_lock lock(s.pollWaitMu);
    s.pollWaitCv.wait_for(lock, stop, wait, [] { return false; });
  };
  while (!stop.stop_requested()) {
    try {
      Bot::PollOutcome out = bot.PollOnce();
      if (stop.stop_requested()) break;
      if (out.err) s.logger->Error(*out.err);
      if (out.wait.count() == 0) continue;
      if (out.untilFinish) {
        s.inflight.WaitForFinish(out.version, out.wait, stop);
      } else if (s.pollWait) {
        s.pollWait(out.wait);
      } else {
        pause(out.wait);
      }
    } catch (...) {
      s.logger->Error("poll failed:", DescribeException());
      pause(kPollBackoffInitial);
    }
  }
}

utils::Status RunLoop(Bot& bot, Bot::State& s, bool polling) {
  if (s.prefixes.empty()) s.logger->Fatal("no prefixes defined");
  if (s.plugins.empty()) s.logger->Fatal("no plugins defined");
  SignalWatch signals(s);
  detail::CheckToken(s);
  s.logger->Info("Bot running. Press CTRL+C to exit.");

  std::jthread poller;
  std::optional<std::stop_callback<std::function<void()>>> stopDispatcher;
  if (polling) {
    poller = std::jthread([&bot, &s] {
      utils::NameThisThread("poll");
      PollLoop(bot, s);
      // Nothing is taken after this point: the dispatcher may stop once the queue is drained.
      s.dispatcherStop.request_stop();
    });
  } else {
    stopDispatcher.emplace(s.pollerStop.get_token(), std::function<void()>([&s] { s.dispatcherStop.request_stop(); }));
  }

  const std::stop_token dispatchStop = s.dispatcherStop.get_token();
  while (s.updateQueue.WaitNotEmpty(dispatchStop)) {
    if (PastGrace(s)) break;
    bot.DispatchOnce();
  }
  if (poller.joinable()) poller.join();
  {
    std::lock_guard lock(s.submitMu);
    s.submitClosed = true;
  }
  while (!PastGrace(s) && bot.DispatchOnce()) {
  }

  // Orderly stop: the taken updates get the grace to finish, long-lived tasks
  // are stopped, and a last poll confirms every finished update.
  const bool finished = s.inflight.WaitAllFinished(GraceDeadline(s));
  // Replies handed to the outgoing queue go out before the bot confirms and ends.
  s.sending->Drain(s.replyDrain);
  {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(s.tasksMu);
      for (auto& t : s.tasks) t.request_stop();
      tasks.swap(s.tasks);
    }
  }
  if (polling) {
    if (auto err = detail::ConfirmFinished(s, kConfirmDeadline)) {
      s.logger->Error("confirming the finished updates:", err->Message());
    }
  }
  utils::Status outcome;
  if (!finished) {
    const std::string again = polling
                                  ? std::to_string(s.inflight.Known()) + " updates will come again on the next start"
                                  : std::to_string(s.inflight.Unfinished()) + " updates were not finished";
    s.logger->Error("stop grace of", std::chrono::duration_cast<std::chrono::seconds>(s.stopGrace).count(),
                    "s ran out:", again);
    outcome = utils::Error(again);
  }
  bot.Close();
  return outcome;
}

}  // namespace

utils::Status Bot::Run() { return RunLoop(*this, *state_, true); }

utils::Status Bot::RunWithoutPolling() { return RunLoop(*this, *state_, false); }

}  // namespace tessera
