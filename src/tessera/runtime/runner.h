// What runs the bot's parts: the update loop (the source and the dispatcher
// each on a thread of its own), the orderly stop on Stop, SIGINT and SIGTERM,
// the second signal's forced stop, and the log files reopened on SIGHUP.
// Bot (bot.h) hands its running operations here.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tessera/api/types.h"
#include "tessera/intake/source.h"
#include "tessera/runtime/parts.h"
#include "utils/error.h"

namespace tessera {

class SignalWatch;

class BotRunner : public BotParts {
 public:
  // The running operations of Bot (bot.h says what each does).
  utils::Status Prepare(UpdateSource& source);
  utils::Status Run(UpdateSource& source);
  utils::Status Run();
  utils::Status Submit(SharedUpdate update, std::function<void()> onFinished);
  void Stop();
  bool DispatchOnce();
  utils::Result<std::vector<SharedUpdate>> Updates();

 private:
  friend std::unique_ptr<Bot> NewBot(BotSettings& settings);
  BotRunner() = default;
  // The first stop request: nothing new is taken.
  void RequestStop();
  // A second stop signal: confirms what finished, if the source can, and ends the process.
  [[noreturn]] void ForceStop(UpdateSource& source);
  // SIGHUP: main.log and requests.log opened anew under their names.
  void ReopenLogs();
  // Waits under mu until done, or until the stop grace ran out once a stop began.
  bool WaitWithinGrace(std::mutex& mu, std::condition_variable& cv, const bool& done, SignalWatch& signals);
};

}  // namespace tessera
