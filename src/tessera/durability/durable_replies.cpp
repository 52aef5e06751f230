// The durable outgoing queue's writer, bounds and hand-over.
#include "tessera/durability/durable_replies.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "utils/thread_name.h"

namespace tessera::send {

std::string ReplyOwnerName(const std::string& configured) {
  if (!configured.empty()) return configured;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::error_code ec;
  const std::string dir = std::filesystem::current_path(ec).string();
  return std::string(host) + ":" + dir;
}

DurableReplies::DurableReplies(ReplyStore* store, std::string owner, DurableLimits limits, Logger& logger,
                               Deliver deliver)
    : store_(store), owner_(std::move(owner)), limits_(limits), logger_(logger), deliver_(std::move(deliver)) {}

DurableReplies::~DurableReplies() { Stop(); }

utils::Status DurableReplies::Start() {
  if (!store_) return utils::Ok();
  if (auto err = store_->RenewLease(owner_, kReplyLease)) return err;
  // What dead instances left becomes ours; then everything of ours, in order.
  if (auto [taken, err] = store_->TakeOver(owner_); err) return err;
  int64_t after = 0;
  for (;;) {
    auto [page, err] = store_->Next(owner_, after, kReplyReadPage);
    if (err) return err;
    if (page.empty()) break;
    after = page.back().id;
    DeliverStored(page, true);
  }
  {
    std::lock_guard lock(mu_);
    if (stats_.replayed > 0) {
      logger_.Info(std::to_string(stats_.replayed) + " stored replies of an earlier run are sent first");
    }
  }
  nextTick_ = std::chrono::steady_clock::now() + kReplyLeaseRenewal;
  nextPrune_ = std::chrono::steady_clock::now();
  writer_ = std::thread([this] {
    utils::NameThisThread("reply-store");
    WriterLoop();
  });
  return utils::Ok();
}

void DurableReplies::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (!writer_.joinable()) return;
  writer_.join();
  (void)store_->EndLease(owner_);
}

bool DurableReplies::ReserveLocked(int64_t chat, size_t n) {
  size_t& inChat = waiting_[chat];
  if (inChat + n > limits_.chatLimit) {
    if (inChat == 0) waiting_.erase(chat);
    stats_.refused += n;
    logger_.Error("outgoing queue of chat " + std::to_string(chat) + " is full (" + std::to_string(limits_.chatLimit) +
                  " waiting): " + std::to_string(n) + " new replies dropped");
    return false;
  }
  if (total_ + n > limits_.totalLimit) {
    if (inChat == 0) waiting_.erase(chat);
    stats_.refused += n;
    logger_.Error("outgoing queue is full (" + std::to_string(limits_.totalLimit) +
                  " waiting in all): " + std::to_string(n) + " new replies dropped");
    return false;
  }
  inChat += n;
  total_ += n;
  return true;
}

void DurableReplies::ReleaseLocked(int64_t chat, size_t n) {
  auto it = waiting_.find(chat);
  if (it == waiting_.end()) return;
  const size_t k = std::min(n, it->second);
  it->second -= k;
  total_ -= std::min(total_, k);
  if (it->second == 0) waiting_.erase(it);
}

StoredReply DurableReplies::RowOf(const Reply& reply) const {
  StoredReply row;
  row.chat = reply.chat;
  row.method = reply.method;
  row.params = reply.params.dump();
  row.updateId = reply.updateId;
  row.owner = owner_;
  return row;
}

void DurableReplies::Queue(Reply reply, std::shared_ptr<void> keep) {
  {
    std::lock_guard lock(mu_);
    if (!ReserveLocked(reply.chat, 1)) return;
    if (store_) {
      StoredReply row = RowOf(reply);
      replies_.push_back(Pending{std::move(reply), std::move(row), std::move(keep)});
      if (replies_.size() == 1 || replies_.size() >= kReplyBatchMax) wake_.notify_one();
      return;
    }
  }
  deliver_(reply, 0);
}

void DurableReplies::MarkHandled(int64_t updateId, std::shared_ptr<void> keep) {
  if (!store_ || updateId == 0) return;
  std::lock_guard lock(mu_);
  marks_.emplace_back(updateId, std::move(keep));
  if (marks_.size() == 1) wake_.notify_one();
}

std::vector<int64_t> DurableReplies::Handled(const std::vector<int64_t>& updateIds) {
  if (!store_ || updateIds.empty()) return {};
  auto [found, err] = store_->Handled(updateIds);
  if (err) {
    logger_.Error("reading the handled marks:", err->Message());
    return {};
  }
  std::sort(found.begin(), found.end());
  return found;
}

void DurableReplies::Settled(int64_t chat, int64_t storeId) {
  std::lock_guard lock(mu_);
  ReleaseLocked(chat, 1);
  if (storeId == 0 || !store_) return;
  handedOn_.erase(storeId);
  settled_.push_back(storeId);
  // Written within the batch window: a crash resends at most what was
  // accepted in it (the resend window).
  if (settled_.size() == 1 || settled_.size() >= kReplyBatchMax) wake_.notify_one();
}

std::vector<StoredReply> DurableReplies::Admit(std::vector<Reply>& replies) {
  std::vector<StoredReply> rows;
  std::lock_guard lock(mu_);
  // Each chat's replies are admitted or refused together, keeping their order.
  std::map<int64_t, size_t> perChat;
  for (const auto& r : replies) ++perChat[r.chat];
  std::set<int64_t> refused;
  for (const auto& [chat, n] : perChat) {
    if (!ReserveLocked(chat, n)) refused.insert(chat);
  }
  if (!refused.empty()) {
    replies.erase(std::remove_if(replies.begin(), replies.end(), [&](const Reply& r) { return refused.count(r.chat); }),
                  replies.end());
  }
  if (!store_) return rows;
  for (const auto& r : replies) rows.push_back(RowOf(r));
  return rows;
}

void DurableReplies::Committed(std::vector<Reply> replies, std::vector<StoredReply> rows) {
  {
    std::lock_guard lock(mu_);
    stats_.stored += rows.size();
    for (const auto& row : rows) {
      if (row.id != 0) handedOn_.insert(row.id);
    }
  }
  for (size_t i = 0; i < replies.size(); ++i) deliver_(replies[i], i < rows.size() ? rows[i].id : 0);
}

void DurableReplies::Abandon(const std::vector<Reply>& replies) {
  std::lock_guard lock(mu_);
  for (const auto& r : replies) ReleaseLocked(r.chat, 1);
}

void DurableReplies::DeliverStored(const std::vector<StoredReply>& rows, bool replayed) {
  for (const auto& row : rows) {
    Reply reply;
    reply.chat = row.chat;
    reply.method = row.method;
    reply.updateId = row.updateId;
    try {
      reply.params = JsonMap::parse(row.params);
    } catch (const std::exception& e) {
      logger_.Error("stored reply " + std::to_string(row.id) + " is unreadable and is dropped: " + e.what());
      (void)store_->MarkFailed(row.id);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (!handedOn_.insert(row.id).second) continue;
      // Replies read back are over the bounds' count only as far as they already are.
      ++waiting_[row.chat];
      ++total_;
      if (replayed) ++stats_.replayed;
    }
    deliver_(reply, row.id);
  }
}

void DurableReplies::RegisterMetrics(MetricsRegistry& registry) const {
  if (!store_) return;
  const DurableReplies* d = this;
  registry.AddCounter("tessera_replies_stored_total", "Replies stored before their update finished.",
                      [d] { return static_cast<double>(d->Stats().stored); });
  registry.AddCounter("tessera_replies_refused_total", "Replies refused by a full chat queue or a full queue.",
                      [d] { return static_cast<double>(d->Stats().refused); });
  registry.AddCounter(
      "tessera_replies_replayed_total",
      "Stored replies of an earlier run or a stopped instance sent by this one (some may arrive twice).",
      [d] { return static_cast<double>(d->Stats().replayed); });
  registry.AddCounter("tessera_reply_store_errors_total", "Failed writes of the reply store (tried again).",
                      [d] { return static_cast<double>(d->Stats().storeErrors); });
  registry.AddGauge("tessera_reply_store_depth", "Replies waiting in the reply store, of every instance.",
                    [d] { return static_cast<double>(d->Stats().depth); });
  registry.AddGauge("tessera_reply_store_oldest_seconds", "How long the oldest stored reply has waited.",
                    [d] { return std::chrono::duration<double>(d->Stats().oldest).count(); });
}

DurableStats DurableReplies::Stats() const {
  std::lock_guard lock(mu_);
  DurableStats s = stats_;
  if (!store_) s.depth = total_;
  return s;
}

bool DurableReplies::WriteBatch(std::vector<Pending>& replies,
                                std::vector<std::pair<int64_t, std::shared_ptr<void>>>& marks) {
  std::vector<StoredReply> rows;
  rows.reserve(replies.size());
  for (const auto& p : replies) rows.push_back(p.row);
  // The updates whose replies these are count as handled with them: a
  // redelivery gets the stored replies instead of a second run.
  std::set<int64_t> handled;
  for (const auto& p : replies) {
    if (p.reply.updateId != 0) handled.insert(p.reply.updateId);
  }
  for (const auto& [id, keep] : marks) handled.insert(id);
  const std::vector<int64_t> ids(handled.begin(), handled.end());
  if (auto err = store_->Append(rows, ids)) {
    logger_.Error("storing " + std::to_string(rows.size()) + " replies and " + std::to_string(ids.size()) +
                      " handled marks failed (tried again):",
                  err->Message());
    std::lock_guard lock(mu_);
    ++stats_.storeErrors;
    return false;
  }
  {
    std::lock_guard lock(mu_);
    stats_.stored += rows.size();
    for (const auto& row : rows) handedOn_.insert(row.id);
  }
  for (size_t i = 0; i < replies.size(); ++i) deliver_(replies[i].reply, rows[i].id);
  // The updates may finish now: their replies and marks are stored.
  replies.clear();
  marks.clear();
  return true;
}

void DurableReplies::TickOnce() {
  if (!store_) return;
  const auto now = std::chrono::steady_clock::now();
  if (auto err = store_->RenewLease(owner_, kReplyLease)) logger_.Error("renewing the reply lease:", err->Message());
  auto [taken, err] = store_->TakeOver(owner_);
  if (err) {
    logger_.Error("taking over replies:", err->Message());
  } else if (!taken.empty()) {
    logger_.Info(std::to_string(taken.size()) + " replies of an instance that stopped are taken over");
    DeliverStored(taken, true);
  }
  if (now >= nextPrune_) {
    nextPrune_ = now + kHandledPruneEvery;
    if (auto [n, pruneErr] = store_->PruneHandled(kHandledMarkAge); pruneErr) {
      logger_.Error("removing old handled marks:", pruneErr->Message());
    }
  }
  if (auto [s, statsErr] = store_->Stats(); !statsErr) {
    std::lock_guard lock(mu_);
    stats_.depth = s.depth;
    stats_.oldest = s.oldest;
  }
}

void DurableReplies::WriterLoop() {
  std::vector<Pending> replies;
  std::vector<std::pair<int64_t, std::shared_ptr<void>>> marks;
  std::vector<int64_t> settled;
  auto retryAt = std::chrono::steady_clock::time_point{};
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return stopping_ || !replies_.empty() || !marks_.empty() || !settled_.empty(); };
      const auto wakeAt = std::min(nextTick_, replies.empty() && marks.empty() ? nextTick_ : retryAt);
      wake_.wait_until(lock, wakeAt, ready);
      // A short window gathers more into the same statement.
      if (!stopping_ && (replies_.size() + marks_.size()) < kReplyBatchMax && (!replies_.empty() || !marks_.empty())) {
        wake_.wait_for(lock, kReplyBatchWindow, [&] { return stopping_ || replies_.size() >= kReplyBatchMax; });
      }
      stopping = stopping_;
      for (auto& p : replies_) replies.push_back(std::move(p));
      replies_.clear();
      for (auto& m : marks_) marks.push_back(std::move(m));
      marks_.clear();
      settled.insert(settled.end(), settled_.begin(), settled_.end());
      settled_.clear();
    }
    const auto now = std::chrono::steady_clock::now();
    if ((!replies.empty() || !marks.empty()) && (now >= retryAt || stopping)) {
      if (!WriteBatch(replies, marks)) retryAt = now + kReplyStoreRetry;
    }
    if (!settled.empty()) {
      if (auto err = store_->MarkSent(settled)) {
        logger_.Error("marking " + std::to_string(settled.size()) + " replies as sent failed (tried again):",
                      err->Message());
      } else {
        settled.clear();
      }
    }
    if (now >= nextTick_) {
      nextTick_ = now + kReplyLeaseRenewal;
      TickOnce();
    }
    if (stopping) break;
  }
}

}  // namespace tessera::send
