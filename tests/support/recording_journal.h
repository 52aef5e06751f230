// A reply journal for store tests: the bot's side of a change's replies,
// admitting up to `room` of them and recording what comes back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tessera/durability/reply_capture.h"

namespace testsupport {

class RecordingJournal final : public tessera::send::ReplyJournal {
 public:
  RecordingJournal(bool durable, size_t room) : durable_(durable), room_(room) {}
  bool Durable() const override { return durable_; }
  std::vector<tessera::send::StoredReply> Admit(std::vector<tessera::send::Reply>& replies) override {
    if (replies.size() > room_) {
      refused += replies.size() - room_;
      replies.resize(room_);
    }
    admitted += replies.size();
    std::vector<tessera::send::StoredReply> rows;
    if (!durable_) return rows;
    for (const auto& r : replies) {
      tessera::send::StoredReply s;
      s.chat = r.chat;
      s.method = r.method;
      s.params = r.params.dump();
      s.updateId = r.updateId;
      s.owner = "me";
      rows.push_back(s);
    }
    return rows;
  }
  void Committed(std::vector<tessera::send::Reply> replies, std::vector<tessera::send::StoredReply> rows) override {
    committed.insert(committed.end(), replies.begin(), replies.end());
    stored.insert(stored.end(), rows.begin(), rows.end());
  }
  void Abandon(const std::vector<tessera::send::Reply>& replies) override { abandoned += replies.size(); }

  size_t admitted = 0, refused = 0, abandoned = 0;
  std::vector<tessera::send::Reply> committed;
  std::vector<tessera::send::StoredReply> stored;

 private:
  const bool durable_;
  const size_t room_;
};

}  // namespace testsupport
