// The update loop: the poller, the dispatcher, dispatch of commands and
// payloads, and the orderly stop on Stop, SIGINT and SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "tessera/backoff.h"
#include "tessera/bot_state.h"
#include "tessera/outbox.h"
#include "tessera/text.h"

namespace tessera {
namespace {

// Write end of the self-pipe of the running bot's signal watch; -1 when none.
std::atomic<int> signalPipe{-1};

void OnStopSignal(int) {
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const char c = 'S';
    [[maybe_unused]] ssize_t n = write(fd, &c, 1);
  }
  errno = saved;
}

// Turns SIGINT and SIGTERM into Stop() while Run runs: the handler only writes
// a byte to a pipe; a watcher thread reads it and stops the bot.
class SignalWatch {
 public:
  explicit SignalWatch(Bot& bot) {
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
    watcher_ = std::thread([this, &bot] {
      for (;;) {
        char c = 0;
        ssize_t n = read(readFd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 'Q') return;
        bot.Stop();
      }
    });
  }

  ~SignalWatch() {
    if (writeFd_ < 0) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    signalPipe.store(-1);
    const char c = 'Q';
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
  std::thread watcher_;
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

Bot::PollOutcome Bot::PollOnce() {
  State& s = *state_;
  std::optional<int64_t> retryAfter;
  int64_t errorCode = 0;
  auto [updates, err] = detail::PollUpdates(s, kLongPollSeconds, &retryAfter, &s.abortPoll, &errorCode);
  if (!err) {
    s.consecutiveFailures = 0;
    return {};
  }
  if (errorCode == 409) {
    // Said once a minute, not at every poll: the cause lies outside this process.
    ++s.consecutiveFailures;
    const auto now = std::chrono::steady_clock::now();
    if (!s.lastConflictLine || now - *s.lastConflictLine >= kConflictLineEvery) {
      s.lastConflictLine = now;
      s.logger->Error("getUpdates refused with 409 Conflict (" + err->Message() +
                      "): either a webhook is set for this token (remove it with deleteWebhook), or another "
                      "process polls with the same token");
    }
    return {utils::Ok(), PollBackoff(s.consecutiveFailures, retryAfter)};
  }
  // A full queue is no failure of the Bot API: nothing was lost, the rest of
  // the batch is asked for again once the dispatcher has made room.
  if (err->Message() == "queue full") return {err, kQueueFullWait};
  ++s.consecutiveFailures;
  return {err, PollBackoff(s.consecutiveFailures, retryAfter)};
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
    Update update = s.updateQueue.Dequeue();
    Dispatch(update);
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
  const std::string text = TrimSpace(msg.Text.empty() ? msg.Caption : msg.Text);
  auto [prefix, found] = checkPrefixes(text);
  if (!found) return;
  const std::string rest = TrimSpace(std::string_view(text).substr(prefix.size()));
  const DatabaseContext db = DbContext();
  for (const auto& plugin : state_->plugins) {
    for (const auto& [word, executor] : plugin.Commands) {
      if (!StartsWith(rest, word)) continue;
      MsgContext copy = ctx;
      copy.Prefix = prefix;
      copy.Text = TrimSpace(std::string_view(rest).substr(word.size()));
      copy.Args = SplitArgs(copy.Text);
      const Plugin* p = &plugin;
      Spawn([p, word = word, copy = std::move(copy), db] { p->Execute(word, copy, db); });
    }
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

void Bot::Stop() {
  state_->abortPoll.store(true);
  state_->pollerStop.request_stop();
}

void Bot::Run() {
  State& s = *state_;
  if (s.prefixes.empty()) s.logger->Fatal("no prefixes defined");
  if (s.plugins.empty()) s.logger->Fatal("no plugins defined");
  SignalWatch signals(*this);
  detail::CheckToken(s);
  s.logger->Info("Bot running. Press CTRL+C to exit.");

  std::jthread poller([this, &s] {
    const std::stop_token stop = s.pollerStop.get_token();
    while (!stop.stop_requested()) {
      try {
        PollOutcome out = PollOnce();
        if (stop.stop_requested()) break;
        if (out.err) s.logger->Error(*out.err);
        if (out.wait.count() == 0) continue;
        if (s.pollWait) {
          s.pollWait(out.wait);
        } else {
          std::unique_lock lock(s.pollWaitMu);
          s.pollWaitCv.wait_for(lock, stop, out.wait, [] { return false; });
        }
      } catch (...) {
        s.logger->Error("poll failed:", DescribeException());
      }
    }
    // Nothing is queued after this point: the dispatcher may stop once the queue is drained.
    s.dispatcherStop.request_stop();
  });

  const std::stop_token dispatchStop = s.dispatcherStop.get_token();
  while (s.updateQueue.WaitNotEmpty(dispatchStop)) DispatchOnce();
  poller.join();

  // Orderly stop: running tasks get their grace, long-lived tasks are stopped,
  // and a last poll confirms every update that was handled.
  if (!s.executor->WaitIdleFor(kStopGrace)) s.logger->Warn("tasks still running at stop");
  s.outbox->Drain(s.replyDrain);
  {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(s.tasksMu);
      for (auto& t : s.tasks) t.request_stop();
      tasks.swap(s.tasks);
    }
  }
  JsonMap params = JsonMap::object();
  params["offset"] = s.updateOffset.load();
  params["timeout"] = 0;
  params["allowed_updates"] = s.updateTypes;
  detail::ApiCall confirm = detail::CallApi(s, "getUpdates", params, nullptr);
  if (confirm.err) s.logger->Error(*confirm.err);
  Close();
}

}  // namespace tessera
