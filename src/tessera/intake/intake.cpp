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
  if (!Handled({update->UpdateID}).empty()) {
    if (onFinished) onFinished();
    return utils::Ok();
  }
  // Under the lock, so that nothing is taken once Close has returned.
  std::lock_guard lock(mu_);
  if (closed_ || Stopping()) return utils::Error("the bot is stopping", utils::ErrorKind::kBusy);
  std::shared_ptr<UpdateTicket> ticket = inflight_.TakeSubmitted(std::move(onFinished));
  if (!ticket) {
    return utils::Error("busy: " + std::to_string(kMaxInFlight) + " updates in flight", utils::ErrorKind::kBusy);
  }
  ticket->id = update->UpdateID;
  return EnterLocked(std::move(update), std::move(ticket));
}

void Intake::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

}  // namespace tessera
