// A reply store in this process's memory, for the tests of the reply journal
// and of the outgoing queue: the same operations as the PostgreSQL store,
// with leases on an injectable clock. Replies and handled marks are lost with
// the process. No mode of the bot runs on it (REPLY_QUEUE=memory uses no
// store). Safe for concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tessera/durability/reply_store.h"

namespace tessera::send {

class MemoryReplyStore : public ReplyStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // clock gives the time of ages and leases (the steady clock by default).
  explicit MemoryReplyStore(Clock clock = nullptr);

  utils::Status Append(std::vector<StoredReply>& replies, const std::vector<int64_t>& updateIds = {}) override;
  utils::Status MarkSent(const std::vector<int64_t>& ids, const std::string& owner) override;
  utils::Status MarkFailed(int64_t id) override;
  utils::Status RenewLease(const std::string& owner, std::chrono::milliseconds lease) override;
  utils::Status EndLease(const std::string& owner) override;
  utils::Result<std::vector<StoredReply>> TakeOver(const std::string& owner) override;
  utils::Result<std::vector<StoredReply>> Next(const std::string& owner, int64_t afterId, size_t limit) override;
  utils::Result<std::vector<StoredReply>> NextOfChat(const std::string& owner, int64_t chat, int64_t afterId,
                                                     size_t limit) override;
  utils::Result<size_t> CountOwned(const std::string& owner) override;
  // Memory knows no transactions: nothing was stored by one.
  utils::Result<std::optional<std::vector<StoredReply>>> RepliesOfTransaction(const std::string&,
                                                                              const std::string&) override {
    return {std::vector<StoredReply>{}, utils::Ok()};
  }
  utils::Result<std::vector<std::pair<int64_t, SendVerdict>>> CheckSend(const std::string& owner,
                                                                        const std::vector<int64_t>& ids,
                                                                        std::chrono::milliseconds margin,
                                                                        const std::vector<int64_t>& sent) override;
  utils::Result<ReplyStoreStats> Stats() override;
  utils::Status MarkHandled(const std::vector<int64_t>& updateIds) override;
  utils::Result<std::vector<int64_t>> Handled(const std::vector<int64_t>& updateIds) override;
  utils::Result<size_t> PruneHandled(std::chrono::milliseconds age) override;

 private:
  struct Waiting {
    StoredReply reply;
    std::chrono::steady_clock::time_point storedAt;
  };
  bool LiveLocked(const std::string& owner, std::chrono::steady_clock::time_point now) const;

  const Clock clock_;
  std::mutex mu_;
  int64_t nextId_ = 1;                                                   // guarded by mu_
  std::map<int64_t, Waiting> replies_;                                   // by id; guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> leases_;  // owner -> lease end; guarded by mu_
  std::map<int64_t, std::chrono::steady_clock::time_point> handled_;     // update id -> marked at; guarded by mu_
};

}  // namespace tessera::send
