// Where updates come from. Long polling (poll.h) and the webhook
// (webhook/webhook_source.h) are two implementations of one interface: a
// start-up that tells the Bot API where updates go and which kinds to send,
// a run until the stop, and every update handed to the one entry of intake.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "tessera/intake/intake.h"
#include "utils/error.h"

namespace tessera {

// The update kinds the dispatch acts on (messages and callback queries).
const std::vector<std::string>& HandledUpdateTypes();

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;

  // Start-up, before the bot runs: tells the Bot API where updates go.
  // allowedUpdates is the bot's hint of the kinds it wants (empty: the Bot
  // API's default). An error ends start-up.
  virtual utils::Status Prepare(const std::vector<std::string>& allowedUpdates) = 0;
  // Begins taking updates into intake (the webhook listens); an error ends start-up.
  virtual utils::Status Open(Intake&) { return utils::Ok(); }
  // Takes updates and hands each to intake until stop is requested.
  virtual void Run(Intake& intake, std::stop_token stop) = 0;
  // After the orderly stop, once the taken updates finished or the grace ran
  // out: confirms what finished (polling), stops listening (the webhook).
  virtual void Close(Intake& intake) = 0;
  // A second stop signal, just before the process ends: the last chance to
  // confirm what finished (polling, within a second).
  virtual void Abandon(Intake&) {}
  // The end of the line said when the stop grace ran out with updates unfinished.
  virtual std::string LeftOver(const Intake& intake) const = 0;
};

}  // namespace tessera
