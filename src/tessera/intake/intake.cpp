// The entry of updates: tickets under the in-flight bound, the update queue.
#include "tessera/intake/intake.h"

#include <string>
#include <utility>

namespace tessera {

utils::Status Intake::Enter(SharedUpdate update, std::shared_ptr<UpdateTicket> ticket) {
  std::lock_guard lock(mu_);
  return EnterLocked(std::move(update), std::move(ticket));
}

utils::Status Intake::EnterLocked(SharedUpdate update, std::shared_ptr<UpdateTicket> ticket) {
  if (closed_) return utils::Error("the bot is stopping", utils::ErrorKind::kBusy);
  // Never full: the queue's capacity is the in-flight bound.
  if (auto full = queue_.Enqueue(TakenUpdate{std::move(update), std::move(ticket)})) {
    return utils::Error("busy: " + full->Message(), utils::ErrorKind::kBusy);
  }
  return utils::Ok();
}

void Intake::SetHandledLookup(HandledLookup lookup) {
  handled_ = lookup ? std::make_unique<CoalescedLookup>(std::move(lookup)) : nullptr;
}

std::vector<int64_t> Intake::Handled(const std::vector<int64_t>& updateIds) {
  if (!handled_) return {};
  return handled_->Handled(updateIds);
}

utils::Status Intake::Submit(SharedUpdate update, std::function<void()> onFinished) {
  // A redelivered update that was handled is not run again: its replies are stored.
  const int64_t id = update ? update->UpdateID : 0;
  if (!Handled({id}).empty()) {
    if (onFinished) onFinished();
    return utils::Ok();
  }
  // Under the lock, so that nothing is taken once Close has returned.
  std::lock_guard lock(mu_);
  if (closed_ || Stopping()) return utils::Error("the bot is stopping", utils::ErrorKind::kBusy);
  {
    // Another delivery of an update that runs here waits for its outcome and
    // runs nothing (another instance's is stopped by the update's claim).
    std::lock_guard running(runningMu_);
    // (An update without an id is nobody's second delivery.)
    if (auto it = running_.find(id); id != 0 && it != running_.end()) {
      it->second.push_back(std::move(onFinished));
      return utils::Ok();
    }
  }
  std::shared_ptr<UpdateTicket> ticket = inflight_.TakeSubmitted([this, id, first = std::move(onFinished)] {
    std::vector<std::function<void()>> others;
    {
      std::lock_guard running(runningMu_);
      if (auto it = running_.find(id); it != running_.end()) {
        others = std::move(it->second);
        running_.erase(it);
      }
    }
    if (first) first();
    for (auto& f : others) {
      if (f) f();
    }
  });
  if (!ticket) {
    return utils::Error("busy: " + std::to_string(kMaxInFlight) + " updates in flight", utils::ErrorKind::kBusy);
  }
  ticket->id = id;
  if (id != 0) {
    std::lock_guard running(runningMu_);
    running_[id];
  }
  if (auto err = EnterLocked(std::move(update), std::move(ticket))) {
    std::lock_guard running(runningMu_);
    if (id != 0) running_.erase(id);
    return err;
  }
  return utils::Ok();
}

size_t Intake::Running() const {
  std::lock_guard running(runningMu_);
  return running_.size();
}

void Intake::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace tessera
