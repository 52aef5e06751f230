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

namespace {

// Updates refused for a full store that are remembered (to tell each player once).
constexpr size_t kRefusedUpdatesKept = 4096;
// A refusal's log line comes at most this often (the others are counted in the next).
constexpr std::chrono::seconds kRefusalLineEvery{10};
// Updates whose claim Queue's writes won that are remembered (their later replies stored under it).
constexpr size_t kClaimedUpdatesKept = 16384;
// Statements a task writes for the replies that came while its own was written.
constexpr size_t kLeaderExtraWrites = 2;

}  // namespace

void DurableReplies::UseSentMarkJournal(std::unique_ptr<SentMarkJournal> marks) { marks_ = std::move(marks); }

void DurableReplies::JournalMarks(const std::vector<int64_t>& ids) {
  if (!marks_ || ids.empty()) return;
  auto [over, err] = marks_->Append(ids, owner_);
  if (!err && over == 0) return;
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastJournalLine_ < kRefusalLineEvery) return;
  lastJournalLine_ = now;
  if (err) {
    logger_.Error("sent replies may go out again after a crash: their marks cannot be kept either:", err->Message());
  } else {
    logger_.Error("the sent-mark journal " + marks_->Path() + " is full (" + std::to_string(kSentMarkJournalMax) +
                  " replies): " + std::to_string(over) + " sent replies may go out again after a crash");
  }
}

bool DurableReplies::ReplayJournal() {
  if (!marks_) return true;
  for (const auto& [owner, ids] : marks_->Pending()) {
    // Only rows still the sender's: a reply another instance took over is its to send or not.
    if (auto err = store_->MarkSent(ids, owner)) return false;
    if (auto err = marks_->Remove(ids)) {
      logger_.Error("the sent-mark journal:", err->Message());
      return false;
    }
  }
  return true;
}

void DurableReplies::ConfirmedLocked(const std::vector<int64_t>& ids) {
  if (unmarked_.empty()) return;
  for (int64_t id : ids) unmarked_.erase(id);
}

void DurableReplies::KeeperLoop() {
  for (;;) {
    std::vector<int64_t> due;
    bool stopping = false;
    {
      std::unique_lock lock(mu_);
      keeperWake_.wait_for(lock, kSentMarkJournalAfter, [&] { return keeperStop_; });
      stopping = keeperStop_;
      const auto old = std::chrono::steady_clock::now() - kSentMarkJournalAfter;
      for (auto it = unmarked_.begin(); it != unmarked_.end();) {
        if (it->second <= old || stopping) {
          due.push_back(it->first);
          it = unmarked_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Removed from the file again once the store has them (the writer's replay).
    JournalMarks(due);
    if (stopping) return;
  }
}

utils::Status DurableReplies::Start() {
  if (!store_) return utils::Ok();
  // Replies an earlier run sent while the store was away are not sent again.
  if (marks_ && marks_->Size() > 0) {
    const size_t kept = marks_->Size();
    if (!ReplayJournal()) return utils::Error("the sent marks kept in " + marks_->Path() + " cannot be written");
    logger_.Info(std::to_string(kept) + " sent marks kept in " + marks_->Path() + " are written to the reply store");
  }
  if (auto err = store_->RenewLease(owner_, kReplyLease)) return err;
  // What dead instances left becomes ours; then everything of ours, in order.
  if (auto [taken, err] = store_->TakeOver(owner_); err) return err;
  auto [count, countErr] = store_->CountOwned(owner_);
  if (countErr) return countErr;
  {
    std::lock_guard lock(mu_);
    stored_ = count;
  }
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
    if (stats_.replayed > 0 || !parked_.empty()) {
      logger_.Info(std::to_string(stored_) + " stored replies of an earlier run are sent first");
    }
  }
  nextTick_ = std::chrono::steady_clock::now() + kReplyLeaseRenewal;
  nextPrune_ = std::chrono::steady_clock::now();
  {
    // From here on the queuing tasks write their replies themselves; what
    // came before is the writer's first batch.
    std::lock_guard lock(mu_);
    started_ = true;
    writerWrites_ = writerWrites_ || !replies_.empty();
  }
  writer_ = std::thread([this] {
    utils::NameThisThread("reply-store");
    WriterLoop();
  });
  if (marks_) {
    keeper_ = std::thread([this] {
      utils::NameThisThread("sent-marks");
      KeeperLoop();
    });
  }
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
  // After the writer: what its last write did not take is kept.
  if (keeper_.joinable()) {
    {
      std::lock_guard lock(mu_);
      keeperStop_ = true;
    }
    keeperWake_.notify_all();
    keeper_.join();
  }
  (void)store_->EndLease(owner_);
}

StoredReply DurableReplies::RowOf(const Reply& reply) const {
  StoredReply row;
  row.chat = reply.chat;
  row.method = reply.method;
  row.params = reply.params.dump();
  row.updateId = reply.updateId;
  row.owner = owner_;
  row.claimed = reply.claimed;
  return row;
}

bool DurableReplies::StoreHasRoomLocked(size_t n) const {
  return stored_ + reserved_ + replies_.size() + inWrite_ + n <= limits_.storeLimit;
}

void DurableReplies::RefuseLocked(int64_t updateId, size_t replies) {
  ++stats_.refused;
  if (updateId != 0 && refusedUpdates_.emplace(updateId, false).second) {
    refusedOrder_.push_back(updateId);
    if (refusedOrder_.size() > kRefusedUpdatesKept) {
      refusedUpdates_.erase(refusedOrder_.front());
      refusedOrder_.pop_front();
    }
  }
  ++refusalsUnlogged_;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastRefusalLine_ < kRefusalLineEvery) return;
  lastRefusalLine_ = now;
  logger_.Error("the reply store holds " + std::to_string(stored_ + reserved_ + replies_.size() + inWrite_) +
                " replies (limit " + std::to_string(limits_.storeLimit) + "): " + std::to_string(refusalsUnlogged_) +
                " commands refused before any effect (the last with " + std::to_string(replies) +
                " replies), their players told to try again");
  refusalsUnlogged_ = 0;
}

void DurableReplies::TellRefused(const Reply& about, const UpdateScope* from) {
  Reply told;
  told.chat = about.chat;
  told.method = "sendMessage";
  told.params = JsonMap::object();
  for (const char* k : {"chat_id", "message_thread_id", "business_connection_id"}) {
    if (about.params.contains(k)) told.params[k] = about.params[k];
  }
  told.params["text"] = kRepliesRefusedText;
  told.updateId = about.updateId;
  told.author = about.author;
  // Not stored: the store is what is full. The sending queue's own bound applies.
  (void)deliver_(told, 0, from);
}

void DurableReplies::Queue(Reply reply, std::shared_ptr<void> keep, const UpdateScope* from) {
  if (!store_) {
    (void)deliver_(reply, 0, from);
    return;
  }
  std::unique_lock lock(mu_);
  auto refused = reply.updateId != 0 ? refusedUpdates_.find(reply.updateId) : refusedUpdates_.end();
  bool tell = false;
  if (refused != refusedUpdates_.end()) {
    // A refused command's player hears of it once; its other replies go.
    tell = !refused->second;
    refused->second = true;
  } else if (!StoreHasRoomLocked(1)) {
    RefuseLocked(reply.updateId, 1);
    tell = true;
    if (auto it = refusedUpdates_.find(reply.updateId); it != refusedUpdates_.end()) it->second = true;
  } else {
    StoredReply row = RowOf(reply);
    const uint64_t seq = nextSeq_++;
    replies_.push_back(Pending{std::move(reply), std::move(row), std::move(keep), seq});
    if (!started_ || stopping_ || writerWrites_) {
      // The writer stores it: its first batch after Start, its last at the
      // stop, or its next try after a failed write (nobody writes past that,
      // which keeps the order of the chats' replies).
      writerWrites_ = true;
      wake_.notify_one();
      return;
    }
    // The group commit. While a write runs, the reply joins those waiting
    // and the task goes on (its update stays unfinished until the reply is
    // stored): the task that runs the write writes them next. A task that
    // finds no write running writes what waits, its own reply among it, and
    // then what came meanwhile, for at most kLeaderExtraWrites more
    // statements; past that the writer thread goes on with the stream, so no
    // task is held up by the others' replies for long.
    if (writing_) return;
    size_t extra = 0;
    while (!replies_.empty() && !writerWrites_) {
      if (resolvedSeq_ >= seq && extra++ == kLeaderExtraWrites) {
        writerWrites_ = true;
        wake_.notify_one();
        break;
      }
      WriteWaitingLocked(lock);
    }
    return;
  }
  lock.unlock();
  if (tell) TellRefused(reply, from);
}

void DurableReplies::WriteWaitingLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<Pending> batch;
  const size_t n = std::min(replies_.size(), kReplyBatchMax);
  batch.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(replies_.front()));
    replies_.pop_front();
  }
  if (batch.empty()) return;
  const uint64_t last = batch.back().seq;
  writing_ = true;
  inWrite_ = batch.size();
  lock.unlock();
  // A network call: no lock is held while it runs. The replies are handed on
  // before the next write may start, so each chat's go on in their order.
  const bool ok = WriteBatch(batch);
  lock.lock();
  if (!ok) {
    // Back in front of what came meanwhile, held (with their updates) until the writer stores them.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) replies_.push_front(std::move(*it));
    if (!writeFailed_) retryAt_ = std::chrono::steady_clock::now() + kReplyStoreRetry;
    writeFailed_ = true;
    writerWrites_ = true;
    wake_.notify_one();
  }
  resolvedSeq_ = std::max(resolvedSeq_, last);
  inWrite_ = 0;
  writing_ = false;
  written_.notify_all();
  if (writerWrites_) wake_.notify_one();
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
  if (storeId == 0 || !store_) return;
  std::lock_guard lock(mu_);
  if (inMemory_ > 0) --inMemory_;
  if (auto it = inChat_.find(chat); it != inChat_.end() && --it->second == 0) inChat_.erase(it);
  if (settled_.empty()) settledSince_ = std::chrono::steady_clock::now();
  settled_.push_back(storeId);
  if (marks_) unmarked_.emplace(storeId, std::chrono::steady_clock::now());
  bool load = false;
  if (parked_.count(chat)) load = loadWanted_.insert(chat).second;
  if (memoryFull_ && inMemory_ < limits_.memoryLimit) {
    memoryFull_ = false;
    for (const auto& [c, n] : parked_) load = loadWanted_.insert(c).second || load;
  }
  // Removed by the check that follows (or by the writer at once, before the
  // first check): a crash resends at most what was accepted meanwhile. The
  // writer is woken to remove it after kSentRemovalFallback unless its wait
  // ends by then anyway.
  bool wake = load || settled_.size() >= kReplyBatchMax;
  if (settled_.size() == 1) {
    if (!checksRemove_) {
      wake = true;
    } else if (writerWakeAt_ > settledSince_ + kSentRemovalFallback) {
      writerRecheck_ = true;
      wake = true;
    }
  }
  if (wake) wake_.notify_one();
}

utils::Result<std::vector<std::pair<int64_t, SendVerdict>>> DurableReplies::CheckSend(const std::vector<int64_t>& ids) {
  // The sent marks waiting go with the check: a chat's last sent reply is
  // removed before its next call goes out.
  // With them go those whose removal the writer has in flight (or tries
  // again): the check removes them too rather than wait for the writer, so a
  // chat's next reply never waits behind its own last one. Each statement
  // locks the rows it removes in id order, so the two removals only wait for
  // one another, never deadlock.
  std::vector<int64_t> sent;
  std::vector<int64_t> removed;
  {
    std::lock_guard lock(mu_);
    if (!checksRemove_) {
      checksRemove_ = true;
      wake_.notify_one();  // the writer's wait learns of the fallback
    }
    if (ids.empty() && settled_.empty() && removing_.empty()) return {{}, utils::Ok()};
    sent.swap(settled_);
    removed.reserve(sent.size() + removing_.size());
    removed = sent;
    removed.insert(removed.end(), removing_.begin(), removing_.end());
  }
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  auto result = store_->CheckSend(owner_, ids, kSendLeaseMargin, removed);
  bool lost = false;
  {
    std::lock_guard lock(mu_);
    lost = ownerLost_;
  }
  // Another live process sends this owner's replies now: none goes out here.
  if (lost && !result.err) {
    for (auto& [id, verdict] : result.value) verdict = SendVerdict::kDrop;
  }
  // Kept on disk until the store takes them (fsync'd here, before this chat's next call).
  if (result.err) {
    JournalMarks(sent);
  } else if (marks_ && !sent.empty()) {
    (void)marks_->Remove(sent);  // those the journal kept are written now
  }
  std::lock_guard lock(mu_);
  if (!result.err) {
    ConfirmedLocked(removed);  // those of the writer too: not to be journaled
    for (int64_t id : sent) handedOn_.erase(id);
    stored_ -= std::min(stored_, sent.size());
  } else {
    // Left for the writer, which tries again.
    settled_.insert(settled_.end(), sent.begin(), sent.end());
    if (!sent.empty()) wake_.notify_one();
    ++stats_.storeErrors;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCheckLine_ >= kRefusalLineEvery) {
      lastCheckLine_ = now;
      logger_.Error("stored replies wait: the reply store cannot confirm they are still this instance's to send:",
                    result.err->Message());
    }
  }
  return result;
}

void DurableReplies::Fenced(int64_t chat, int64_t storeId) {
  std::lock_guard lock(mu_);
  if (handedOn_.erase(storeId) == 0) return;
  if (inMemory_ > 0) --inMemory_;
  if (auto it = inChat_.find(chat); it != inChat_.end() && --it->second == 0) inChat_.erase(it);
  if (stored_ > 0) --stored_;
  ++stats_.fenced;
}

utils::Status DurableReplies::Admit(std::vector<Reply>& replies, std::vector<StoredReply>& rows) {
  rows.clear();
  if (!store_ || replies.empty()) return utils::Ok();
  std::lock_guard lock(mu_);
  if (!StoreHasRoomLocked(replies.size())) {
    RefuseLocked(replies.front().updateId, replies.size());
    return utils::Error(kRepliesRefusedText, utils::ErrorKind::kBusy);
  }
  reserved_ += replies.size();
  for (const auto& r : replies) rows.push_back(RowOf(r));
  return utils::Ok();
}

void DurableReplies::Committed(std::vector<Reply> replies, std::vector<StoredReply> rows, const UpdateScope* from) {
  if (!store_) {
    for (const auto& r : replies) (void)deliver_(r, 0, from);
    return;
  }
  {
    std::lock_guard lock(mu_);
    reserved_ -= std::min(reserved_, replies.size());
    for (const auto& row : rows) {
      if (row.id == 0) continue;
      ++stats_.stored;
      ++stored_;
    }
  }
  std::lock_guard order(deliverMu_);
  for (size_t i = 0; i < replies.size(); ++i) {
    const int64_t id = i < rows.size() ? rows[i].id : 0;
    // A reply whose id was lost with its commit's answer goes out unstored.
    if (id == 0) {
      (void)deliver_(replies[i], 0, from);
    } else {
      (void)HandOne(replies[i], id, 0);
    }
  }
}

void DurableReplies::Abandon(const std::vector<Reply>& replies) {
  if (!store_) return;
  std::lock_guard lock(mu_);
  reserved_ -= std::min(reserved_, replies.size());
}

void DurableReplies::InDoubt(const std::string& txid, const std::vector<Reply>& replies) {
  if (!store_) return;
  std::lock_guard lock(mu_);
  reserved_ -= std::min(reserved_, replies.size());
  if (!txid.empty() && !replies.empty()) inDoubt_.push_back(txid);
}

void DurableReplies::ResolveInDoubt() {
  std::vector<std::string> txids;
  {
    std::lock_guard lock(mu_);
    txids.swap(inDoubt_);
  }
  std::vector<std::string> unknown;
  for (const auto& txid : txids) {
    auto [rows, err] = store_->RepliesOfTransaction(owner_, txid);
    if (err || !rows) {
      unknown.push_back(txid);
      continue;
    }
    if (rows->empty()) continue;  // rolled back (or taken over): nothing of it to send here
    logger_.Info(std::to_string(rows->size()) + " replies of a commit whose answer was lost were stored: sent now");
    {
      std::lock_guard lock(mu_);
      stored_ += rows->size();
      stats_.stored += rows->size();
      stats_.recovered += rows->size();
    }
    DeliverStored(*rows, false);
  }
  std::lock_guard lock(mu_);
  inDoubt_.insert(inDoubt_.end(), unknown.begin(), unknown.end());
}

bool DurableReplies::HandOne(const Reply& reply, int64_t id, int64_t loading) {
  {
    std::lock_guard lock(mu_);
    if (handedOn_.count(id)) return true;
    auto parked = parked_.find(reply.chat);
    if (parked != parked_.end() && reply.chat != loading) {
      // Behind the chat's replies that wait in the store: read back in order later.
      ++parked->second;
      return false;
    }
    if (inMemory_ >= limits_.memoryLimit) {
      parked_.emplace(reply.chat, 0);
      memoryFull_ = true;
      if (inMemory_ == 0) loadWanted_.insert(reply.chat);
      return false;
    }
    handedOn_.insert(id);
    ++inMemory_;
    ++inChat_[reply.chat];
  }
  if (deliver_(reply, id, nullptr)) return true;
  std::lock_guard lock(mu_);
  handedOn_.erase(id);
  if (inMemory_ > 0) --inMemory_;
  parked_.emplace(reply.chat, 0);
  // The chat's last reply in memory may have settled meanwhile: then nothing
  // else would read the parked ones back.
  if (--inChat_[reply.chat] == 0) {
    inChat_.erase(reply.chat);
    loadWanted_.insert(reply.chat);
    wake_.notify_one();
  }
  return false;
}

bool DurableReplies::ReadStored(const StoredReply& row, Reply& reply) {
  reply.chat = row.chat;
  reply.method = row.method;
  reply.updateId = row.updateId;
  try {
    reply.params = JsonMap::parse(row.params);
    return true;
  } catch (const std::exception& e) {
    logger_.Error("stored reply " + std::to_string(row.id) + " is unreadable and is dropped: " + e.what());
  }
  if (!store_->MarkFailed(row.id)) {
    std::lock_guard lock(mu_);
    if (stored_ > 0) --stored_;
  }
  return false;
}

void DurableReplies::DeliverStored(const std::vector<StoredReply>& rows, bool replayed) {
  std::lock_guard order(deliverMu_);
  for (const auto& row : rows) {
    Reply reply;
    if (!ReadStored(row, reply)) continue;
    {
      std::lock_guard lock(mu_);
      if (handedOn_.count(row.id)) continue;
    }
    if (HandOne(reply, row.id, 0) && replayed) {
      std::lock_guard lock(mu_);
      ++stats_.replayed;
    }
  }
}

void DurableReplies::LoadParked() {
  std::set<int64_t> chats;
  {
    std::lock_guard lock(mu_);
    chats.swap(loadWanted_);
  }
  for (int64_t chat : chats) {
    int64_t after = 0;
    for (;;) {
      uint64_t came = 0;
      {
        std::lock_guard lock(mu_);
        auto it = parked_.find(chat);
        if (it == parked_.end()) break;
        came = it->second;
      }
      auto [rows, err] = store_->NextOfChat(owner_, chat, after, kReplyReadPage);
      if (err) {
        logger_.Error("reading back the stored replies of chat " + std::to_string(chat) + " (tried again):",
                      err->Message());
        std::lock_guard lock(mu_);
        loadWanted_.insert(chat);
        break;
      }
      std::lock_guard order(deliverMu_);
      bool room = true;
      for (const auto& row : rows) {
        Reply reply;
        if (!ReadStored(row, reply)) continue;
        if (!HandOne(reply, row.id, chat)) {
          room = false;
          break;
        }
      }
      // No room: the chat's next settled reply reads on.
      if (!room) break;
      if (!rows.empty()) after = rows.back().id;
      std::lock_guard lock(mu_);
      auto it = parked_.find(chat);
      if (rows.size() < kReplyReadPage && it != parked_.end() && it->second == came) {
        // Everything stored for the chat is in the sending queue; new replies go straight on.
        parked_.erase(it);
        break;
      }
      // More rows, or replies came meanwhile: read on from where this page ended.
    }
  }
}

void DurableReplies::RegisterMetrics(MetricsRegistry& registry) const {
  if (!store_) return;
  const DurableReplies* d = this;
  registry.AddCounter("tessera_replies_stored_total", "Replies stored before their update finished.",
                      [d] { return static_cast<double>(d->Stats().stored); });
  registry.AddCounter("tessera_replies_refused_total",
                      "Commands refused before any effect because the reply store was past REPLY_QUEUE_LIMIT.",
                      [d] { return static_cast<double>(d->Stats().refused); });
  registry.AddCounter("tessera_replies_lost_claims_total",
                      "Replies not stored because another delivery of their update was handled first.",
                      [d] { return static_cast<double>(d->Stats().lostClaims); });
  registry.AddGauge("tessera_reply_store_parked_chats",
                    "Chats whose replies wait in the reply store for room in the sending queue.",
                    [d] { return static_cast<double>(d->Stats().parked); });
  registry.AddCounter(
      "tessera_replies_replayed_total",
      "Stored replies of an earlier run or a stopped instance sent by this one (some may arrive twice).",
      [d] { return static_cast<double>(d->Stats().replayed); });
  registry.AddCounter("tessera_replies_recovered_total",
                      "Replies of a commit whose answer was lost, found stored later and sent.",
                      [d] { return static_cast<double>(d->Stats().recovered); });
  registry.AddCounter("tessera_replies_fenced_total",
                      "Stored replies left unsent here because another instance took them over.",
                      [d] { return static_cast<double>(d->Stats().fenced); });
  registry.AddCounter("tessera_reply_store_errors_total", "Failed writes of the reply store (tried again).",
                      [d] { return static_cast<double>(d->Stats().storeErrors); });
  registry.AddGauge("tessera_reply_store_depth", "Replies waiting in the reply store, of every instance.",
                    [d] { return static_cast<double>(d->Stats().depth); });
  registry.AddGauge("tessera_reply_store_oldest_seconds", "How long the oldest stored reply has waited.",
                    [d] { return std::chrono::duration<double>(d->Stats().oldest).count(); });
}

size_t DurableReplies::Waiting() const {
  std::lock_guard lock(mu_);
  return replies_.size();
}

DurableStats DurableReplies::Stats() const {
  std::lock_guard lock(mu_);
  DurableStats s = stats_;
  s.parked = parked_.size();
  return s;
}

bool DurableReplies::WriteBatch(std::vector<Pending>& replies) {
  std::vector<StoredReply> rows;
  rows.reserve(replies.size());
  {
    // A reply of an update an earlier write claimed goes under that claim.
    std::lock_guard lock(mu_);
    for (auto& p : replies) {
      if (p.reply.updateId != 0 && !p.reply.claimed && claimedUpdates_.count(p.reply.updateId)) {
        p.reply.claimed = true;
        p.row.claimed = true;
      }
    }
  }
  for (const auto& p : replies) rows.push_back(p.row);
  // The updates whose replies these are count as handled with them: a
  // redelivery gets the stored replies instead of a second run. The marks
  // are their claims: a reply of an update another delivery handled first
  // is not stored.
  std::set<int64_t> handled;
  for (const auto& p : replies) {
    if (p.reply.updateId != 0 && !p.reply.claimed) handled.insert(p.reply.updateId);
  }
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
    for (const auto& row : rows) {
      if (row.id == 0) {
        ++stats_.lostClaims;
        continue;
      }
      ++stats_.stored;
      ++stored_;
      // Stored: its update's claim is this run's now (won here or before).
      if (row.updateId != 0 && claimedUpdates_.insert(row.updateId).second) {
        claimedOrder_.push_back(row.updateId);
        if (claimedOrder_.size() > kClaimedUpdatesKept) {
          claimedUpdates_.erase(claimedOrder_.front());
          claimedOrder_.pop_front();
        }
      }
    }
  }
  {
    std::lock_guard order(deliverMu_);
    for (size_t i = 0; i < replies.size(); ++i) {
      if (rows[i].id != 0) (void)HandOne(replies[i].reply, rows[i].id, 0);
    }
  }
  // The updates may finish now: their replies and marks are stored.
  replies.clear();
  return true;
}

void DurableReplies::TickOnce() {
  if (!store_) return;
  {
    std::lock_guard lock(mu_);
    if (ownerLost_) return;  // this owner's replies and lease are the other process's now
  }
  const auto now = std::chrono::steady_clock::now();
  if (auto err = store_->RenewLease(owner_, kReplyLease)) {
    logger_.Error("renewing the reply lease:", err->Message());
  } else if (ownerCheck_) {
    // Only once the store answers: asked while PostgreSQL is unreachable, the
    // lock's session would time out and give the lock up, and an owner that
    // is only cut off keeps its replies.
    auto [mine, err] = ownerCheck_();
    if (!err && !mine) {
      std::lock_guard lock(mu_);
      if (!ownerLost_) {
        ownerLost_ = true;
        logger_.Error("another live instance took the owner lock of '" + owner_ +
                      "' while this one's session was gone: this instance sends no stored replies any more; give "
                      "each instance its own REPLY_OWNER (or working directory) and restart it");
      }
    }
    std::lock_guard lock(mu_);
    if (ownerLost_) return;
  }
  auto [taken, err] = store_->TakeOver(owner_);
  if (err) {
    logger_.Error("taking over replies:", err->Message());
  } else if (!taken.empty()) {
    logger_.Info(std::to_string(taken.size()) + " replies of an instance that stopped are taken over");
    {
      std::lock_guard lock(mu_);
      stored_ += taken.size();
    }
    DeliverStored(taken, true);
  }
  ResolveInDoubt();
  if (now >= nextPrune_) {
    nextPrune_ = now + kHandledPruneEvery;
    if (auto [n, pruneErr] = store_->PruneHandled(kHandledMarkAge); pruneErr) {
      logger_.Error("removing old handled marks:", pruneErr->Message());
    }
  }
  {
    // A safety net: parked chats are read back as far as there is room.
    std::lock_guard lock(mu_);
    for (const auto& [chat, n] : parked_) loadWanted_.insert(chat);
    if (!loadWanted_.empty()) wake_.notify_one();
  }
  if (auto [s, statsErr] = store_->Stats(); !statsErr) {
    std::lock_guard lock(mu_);
    stats_.depth = s.depth;
    stats_.oldest = s.oldest;
  }
}

void DurableReplies::WriterLoop() {
  std::vector<int64_t> settled;
  auto journalDue = std::chrono::steady_clock::time_point{};
  for (;;) {
    bool stopping = false;
    bool load = false;
    {
      std::unique_lock lock(mu_);
      // The replies are the writer's only after a failed write (then at
      // retryAt_) or before Start; otherwise their tasks write them.
      auto writeDue = [&] {
        return writerWrites_ && !writing_ && (!writeFailed_ || std::chrono::steady_clock::now() >= retryAt_);
      };
      // Sent replies: at once, or when no check has taken them within the fallback.
      auto removalDue = [&] {
        return !settled_.empty() &&
               (!checksRemove_ || std::chrono::steady_clock::now() >= settledSince_ + kSentRemovalFallback);
      };
      auto ready = [&] { return stopping_ || writerRecheck_ || writeDue() || removalDue() || !loadWanted_.empty(); };
      auto wakeAt = writerWrites_ && writeFailed_ ? std::min(nextTick_, retryAt_) : nextTick_;
      if (!settled_.empty() && checksRemove_) wakeAt = std::min(wakeAt, settledSince_ + kSentRemovalFallback);
      writerWakeAt_ = wakeAt;
      wake_.wait_until(lock, wakeAt, ready);
      writerRecheck_ = false;
      writerWakeAt_ = {};  // awake: works out its wait again before the next
      stopping = stopping_;
      if ((writerWrites_ && writeDue()) || (stopping && !replies_.empty())) {
        // Waits for a task's write that still runs, then writes everything
        // waiting, in order; the tasks write their own again once it is through.
        // What comes meanwhile waits for the next pass, so that the lease and
        // the removals are never held up by a steady stream of replies.
        written_.wait(lock, [&] { return !writing_; });
        writeFailed_ = false;
        const uint64_t upTo = nextSeq_ - 1;
        while (!replies_.empty() && !writeFailed_ && replies_.front().seq <= upTo) WriteWaitingLocked(lock);
        if (!writeFailed_ && replies_.empty()) writerWrites_ = false;
      }
      if (stopping || removalDue()) {
        settled.insert(settled.end(), settled_.begin(), settled_.end());
        settled_.clear();
      }
      // A check meanwhile removes them too.
      removing_ = settled;
      load = !loadWanted_.empty();
    }
    const auto now = std::chrono::steady_clock::now();
    if (!settled.empty()) {
      if (auto err = store_->MarkSent(settled, owner_)) {
        logger_.Error("marking " + std::to_string(settled.size()) + " replies as sent failed (tried again):",
                      err->Message());
        JournalMarks(settled);
        journalDue = now + kReplyStoreRetry;
      } else {
        if (marks_) (void)marks_->Remove(settled);
        std::lock_guard lock(mu_);
        ConfirmedLocked(settled);
        for (int64_t id : settled) handedOn_.erase(id);
        stored_ -= std::min(stored_, settled.size());
        settled.clear();
        removing_.clear();
      }
    }
    // The store answers again: what the journal kept leaves it.
    if (marks_ && now >= journalDue && marks_->Size() > 0 && !ReplayJournal()) journalDue = now + kReplyStoreRetry;
    if (load && !stopping) LoadParked();
    if (now >= nextTick_) {
      nextTick_ = now + kReplyLeaseRenewal;
      TickOnce();
    }
    if (stopping) break;
  }
}

}  // namespace tessera::send
