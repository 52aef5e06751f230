// The in-memory reply store.
#include "support/memory_reply_store.h"

#include <algorithm>
#include <set>
#include <utility>

namespace tessera::send {

MemoryReplyStore::MemoryReplyStore(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

utils::Status MemoryReplyStore::Append(std::vector<StoredReply>& replies, const std::vector<int64_t>& updateIds) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  const std::set<int64_t> marked(updateIds.begin(), updateIds.end());
  std::set<int64_t> claimed;  // the updates whose marks this call wrote
  for (int64_t id : updateIds) {
    if (handled_.emplace(id, now).second) claimed.insert(id);
  }
  for (auto& r : replies) {
    r.id = 0;
    if (!r.claimed && marked.count(r.updateId) && !claimed.count(r.updateId)) continue;
    r.id = nextId_++;
    replies_.emplace(r.id, Waiting{r, now});
  }
  return utils::Ok();
}

utils::Status MemoryReplyStore::MarkSent(const std::vector<int64_t>& ids, const std::string& owner) {
  std::lock_guard lock(mu_);
  for (int64_t id : ids) {
    auto it = replies_.find(id);
    if (it != replies_.end() && it->second.reply.owner == owner) replies_.erase(it);
  }
  return utils::Ok();
}

utils::Status MemoryReplyStore::MarkFailed(int64_t id) {
  std::lock_guard lock(mu_);
  replies_.erase(id);
  return utils::Ok();
}

utils::Result<std::vector<std::pair<int64_t, SendVerdict>>> MemoryReplyStore::CheckSend(
    const std::string& owner, const std::vector<int64_t>& ids, std::chrono::milliseconds margin,
    const std::vector<int64_t>& sent) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  for (int64_t id : sent) {
    auto it = replies_.find(id);
    if (it != replies_.end() && it->second.reply.owner == owner) replies_.erase(it);
  }
  auto lease = leases_.find(owner);
  const bool live = lease != leases_.end() && lease->second > now + margin;
  std::vector<std::pair<int64_t, SendVerdict>> out;
  for (int64_t id : ids) {
    auto it = replies_.find(id);
    if (it == replies_.end() || it->second.reply.owner != owner) {
      out.emplace_back(id, SendVerdict::kDrop);
      continue;
    }
    bool older = false;
    for (auto e = replies_.begin(); e != it && !older; ++e) {
      older = e->second.reply.chat == it->second.reply.chat && std::find(ids.begin(), ids.end(), e->first) == ids.end();
    }
    out.emplace_back(id, live && !older ? SendVerdict::kSend : SendVerdict::kWait);
  }
  return {std::move(out), utils::Ok()};
}

utils::Status MemoryReplyStore::RenewLease(const std::string& owner, std::chrono::milliseconds lease) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  leases_[owner] = now + lease;
  return utils::Ok();
}

utils::Status MemoryReplyStore::EndLease(const std::string& owner) {
  std::lock_guard lock(mu_);
  leases_.erase(owner);
  return utils::Ok();
}

bool MemoryReplyStore::LiveLocked(const std::string& owner, std::chrono::steady_clock::time_point now) const {
  auto it = leases_.find(owner);
  return it != leases_.end() && it->second >= now;
}

utils::Result<std::vector<StoredReply>> MemoryReplyStore::TakeOver(const std::string& owner) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  std::vector<StoredReply> taken;
  for (auto& [id, w] : replies_) {
    if (w.reply.owner == owner || LiveLocked(w.reply.owner, now)) continue;
    w.reply.owner = owner;
    taken.push_back(w.reply);
  }
  for (auto it = leases_.begin(); it != leases_.end();) {
    it = it->second < now ? leases_.erase(it) : std::next(it);
  }
  return {std::move(taken), utils::Ok()};
}

utils::Result<std::vector<StoredReply>> MemoryReplyStore::Next(const std::string& owner, int64_t afterId,
                                                               size_t limit) {
  std::lock_guard lock(mu_);
  std::vector<StoredReply> out;
  std::set<int64_t> blocked;  // chats whose earliest waiting reply belongs to another owner
  for (const auto& [id, w] : replies_) {
    if (out.size() >= limit) break;
    if (blocked.count(w.reply.chat)) continue;
    if (w.reply.owner != owner) {
      blocked.insert(w.reply.chat);
      continue;
    }
    if (id > afterId) out.push_back(w.reply);
  }
  return {std::move(out), utils::Ok()};
}

utils::Result<std::vector<StoredReply>> MemoryReplyStore::NextOfChat(const std::string& owner, int64_t chat,
                                                                     int64_t afterId, size_t limit) {
  std::lock_guard lock(mu_);
  std::vector<StoredReply> out;
  for (auto it = replies_.upper_bound(afterId); it != replies_.end() && out.size() < limit; ++it) {
    if (it->second.reply.chat == chat && it->second.reply.owner == owner) out.push_back(it->second.reply);
  }
  return {std::move(out), utils::Ok()};
}

utils::Result<size_t> MemoryReplyStore::CountOwned(const std::string& owner) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [id, w] : replies_) n += w.reply.owner == owner;
  return {n, utils::Ok()};
}

utils::Result<ReplyStoreStats> MemoryReplyStore::Stats() {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  ReplyStoreStats s;
  s.depth = replies_.size();
  for (const auto& [id, w] : replies_) {
    s.oldest = std::max(s.oldest, std::chrono::duration_cast<std::chrono::milliseconds>(now - w.storedAt));
  }
  return {s, utils::Ok()};
}

utils::Status MemoryReplyStore::MarkHandled(const std::vector<int64_t>& updateIds) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  for (int64_t id : updateIds) handled_.emplace(id, now);
  return utils::Ok();
}

utils::Result<std::vector<int64_t>> MemoryReplyStore::Handled(const std::vector<int64_t>& updateIds) {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (int64_t id : updateIds) {
    if (handled_.count(id)) out.push_back(id);
  }
  return {std::move(out), utils::Ok()};
}

utils::Result<size_t> MemoryReplyStore::PruneHandled(std::chrono::milliseconds age) {
  const auto cutoff = clock_() - age;
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto it = handled_.begin(); it != handled_.end();) {
    if (it->second < cutoff) {
      it = handled_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return {n, utils::Ok()};
}

}  // namespace tessera::send
