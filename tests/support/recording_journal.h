// A reply journal for store tests: the bot's side of a change's replies,
// admitting a change of up to `room` of them (refusing a larger one whole) and recording what comes back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tessera/durability/reply_capture.h"

namespace testsupport {

// Admit decides on a change's replies; Committed, Abandon and InDoubt then record how that change
// ended. Counters and lists grow over the object's whole life, so a test that runs several changes
// compares totals.
class RecordingJournal final : public tessera::send::ReplyJournal {
 public:
  RecordingJournal(bool durable, size_t room) : durable_(durable), room_(room) {}
  bool Durable() const override { return durable_; }
  utils::Status Admit(std::vector<tessera::send::Reply>& replies,
                      std::vector<tessera::send::StoredReply>& rows) override {
    // Cleared first, so a refused or non-durable change leaves no rows from an earlier use of the
    // vector.
    rows.clear();
    // The limit holds per call, not in total: with room 2, two calls of 2 replies both pass and
    // admitted is 4, while one call of 3 adds 3 to refused.
    if (replies.size() > room_) {
      refused += replies.size();
      return utils::Error(tessera::send::kRepliesRefusedText, utils::ErrorKind::kBusy);
    }
    admitted += replies.size();
    if (!durable_) return utils::Ok();
    for (const auto& r : replies) {
      tessera::send::StoredReply s;
      s.chat = r.chat;
      s.method = r.method;
      s.params = r.params.dump();
      s.updateId = r.updateId;
      s.owner = "me";
      rows.push_back(s);
    }
    return utils::Ok();
  }
  void Committed(std::vector<tessera::send::Reply> replies, std::vector<tessera::send::StoredReply> rows,
                 const tessera::send::UpdateScope*) override {
    committed.insert(committed.end(), replies.begin(), replies.end());
    stored.insert(stored.end(), rows.begin(), rows.end());
  }
  void Abandon(const std::vector<tessera::send::Reply>& replies) override { abandoned += replies.size(); }
  void InDoubt(const std::string& txid, const std::vector<tessera::send::Reply>& replies) override {
    // One txid per call but one count per reply: a change of 3 replies adds 1 here and 3 to
    // doubtful.
    inDoubt.push_back(txid);
    doubtful += replies.size();
  }

  size_t admitted = 0, refused = 0, abandoned = 0, doubtful = 0;
  std::vector<std::string> inDoubt;
  std::vector<tessera::send::Reply> committed;
  std::vector<tessera::send::StoredReply> stored;

 private:
  const bool durable_;
  const size_t room_;
};

}  // namespace testsupport
