/*
 * Counts updates that are taken but not yet finished, and holds the poll offset at the oldest
 * polled one of them. Taking an update puts a polled id in an ordered window; when the last hold
 * on its ticket goes, the ticket's owner marks the id finished and drops finished ids from the
 * front. Polled and submitted updates share one bound. One mutex guards this state, and a version
 * number tells a waiting poller that the offset moved or room appeared.
 */
#include "tessera/intake/inflight.h"

#include <algorithm>

#include "tessera/intake/update_check.h"

namespace tessera {
namespace {

// An id whose confirmation (the offset id + 1) is one Telegram accepts; the
// offset arithmetic cannot overflow with it.
bool Confirmable(int64_t id) { return id >= 0 && id <= kMaxTelegramId; }

}  // namespace

void Hold(UpdateTicket& ticket) { ticket.holds.fetch_add(1); }

void Release(UpdateTicket& ticket) {
  // fetch_sub gives the count before the subtraction, so 1 means this was the last hold, and one
  // thread alone finishes the ticket.
  if (ticket.holds.fetch_sub(1) == 1 && ticket.owner != nullptr) ticket.owner->Finish(ticket);
}

TicketHold::TicketHold(std::shared_ptr<UpdateTicket> ticket) : ticket_(std::move(ticket)) { Hold(*ticket_); }

TicketHold::~TicketHold() { Release(); }

void TicketHold::Release() {
  // The exchange lets an early release and the destructor both come here while the hold is given
  // back once.
  if (!released_.exchange(true)) tessera::Release(*ticket_);
}

std::shared_ptr<ReplyHold> HoldForReply(const std::shared_ptr<UpdateTicket>& ticket) {
  if (!ticket) return nullptr;
  return std::make_shared<TicketHold>(ticket);
}

InFlight::Window InFlight::Next() const {
  std::lock_guard lock(mu_);
  Window w;
  w.offset = OffsetLocked();
  w.known = window_.size();
  w.version = version_;
  const size_t room = unfinished_ >= bound_ ? 0 : bound_ - unfinished_;
  // A poll from the offset returns the known ids again, so they are added to the room: with 3
  // known and room for 5, the limit is 8.
  if (room > 0 && w.known < kMaxPollBatch) w.limit = static_cast<int64_t>(std::min(kMaxPollBatch, w.known + room));
  return w;
}

std::shared_ptr<UpdateTicket> InFlight::TakePolled(int64_t id) {
  if (!Confirmable(id)) return nullptr;
  std::lock_guard lock(mu_);
  if (id < OffsetLocked() || window_.count(id) != 0) return nullptr;
  // At the bound the update is not taken: it comes again on a later poll.
  if (unfinished_ >= bound_) return nullptr;
  window_.emplace(id, false);
  // Ids may come out of order: after 10 and 12, taking 11 leaves next_ at 13.
  next_ = std::max(next_, id + 1);
  ++unfinished_;
  ++received_;
  auto ticket = std::make_shared<UpdateTicket>();
  ticket->owner = this;
  ticket->id = id;
  ticket->polled = true;
  return ticket;
}

std::shared_ptr<UpdateTicket> InFlight::TakeSubmitted(std::function<void()> onFinished) {
  std::lock_guard lock(mu_);
  if (unfinished_ >= bound_) return nullptr;
  ++unfinished_;
  ++received_;
  auto ticket = std::make_shared<UpdateTicket>();
  ticket->owner = this;
  ticket->onFinished = std::move(onFinished);
  return ticket;
}

bool InFlight::SkipPolled(int64_t id) {
  if (!Confirmable(id)) return false;
  {
    std::lock_guard lock(mu_);
    if (id < OffsetLocked() || window_.count(id) != 0) return false;
    window_.emplace(id, true);
    next_ = std::max(next_, id + 1);
    ++skipped_;
    // Behind an unfinished id the offset stays: with 5 unfinished, skipping 6 wakes nobody, and
    // finishing 5 later moves the offset to 7.
    if (!PruneLocked()) return true;
    ++version_;
  }
  changed_.notify_all();
  return true;
}

void InFlight::Finish(UpdateTicket& ticket) {
  bool opened = false;
  {
    std::lock_guard lock(mu_);
    if (ticket.polled) {
      if (auto it = window_.find(ticket.id); it != window_.end()) it->second = true;
      opened = PruneLocked();
    }
    // Tested before the decrement: only leaving the full bound makes room where there was none.
    opened = opened || unfinished_ == bound_;
    --unfinished_;
    ++handled_;
    if (opened) ++version_;
    // WaitAllFinished waits for the last one.
    opened = opened || unfinished_ == 0;
  }
  if (opened) changed_.notify_all();
  // Runs after the lock is released, so the callback may call back into this object.
  if (ticket.onFinished) ticket.onFinished();
}

bool InFlight::PruneLocked() {
  bool moved = false;
  while (!window_.empty() && window_.begin()->second) {
    window_.erase(window_.begin());
    moved = true;
  }
  return moved;
}

int64_t InFlight::OffsetLocked() const { return window_.empty() ? next_ : window_.begin()->first; }

bool InFlight::Known(int64_t id) const {
  std::lock_guard lock(mu_);
  return id < OffsetLocked() || window_.count(id) != 0;
}

int64_t InFlight::Offset() const {
  std::lock_guard lock(mu_);
  return OffsetLocked();
}

size_t InFlight::Unfinished() const {
  std::lock_guard lock(mu_);
  return unfinished_;
}

size_t InFlight::Known() const {
  std::lock_guard lock(mu_);
  return window_.size();
}

uint64_t InFlight::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

uint64_t InFlight::Handled() const {
  std::lock_guard lock(mu_);
  return handled_;
}

uint64_t InFlight::Skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

void InFlight::WaitForFinish(uint64_t version, std::chrono::milliseconds limit, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  // The caller passes the version it got from Next, so a change made between the two calls ends
  // the wait at once.
  changed_.wait_for(lock, stop, limit, [&] { return version_ != version; });
}

bool InFlight::WaitAllFinished(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return unfinished_ == 0; });
  return unfinished_ == 0;
}

}  // namespace tessera
