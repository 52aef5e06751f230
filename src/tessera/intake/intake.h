// The one entry of updates into the bot, whatever their source: each update
// is taken under the in-flight bound (a ticket) and queued for the
// dispatcher. The poller and the webhook's Submit both come through Enter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "tessera/api/types.h"
#include "tessera/intake/handled_lookup.h"
#include "tessera/intake/inflight.h"
#include "tessera/intake/queue.h"
#include "utils/error.h"

namespace tessera {

// Capacity of the update queue. It never overflows: only updates taken under
// the in-flight bound enter it, and the bound equals the capacity.
inline constexpr uint64_t kUpdateQueueCapacity = kMaxInFlight;

// An update taken under the in-flight bound, waiting for the dispatcher.
struct TakenUpdate {
  SharedUpdate update;
  std::shared_ptr<UpdateTicket> ticket;
};

class Intake {
 public:
  Intake() = default;
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Queues a taken update (not null) for the dispatcher. Error of kind kBusy once closed.
  utils::Status Enter(SharedUpdate update, std::shared_ptr<UpdateTicket> ticket);
  // Takes an update handed in from outside (the webhook) under the in-flight
  // bound and enters it. Error of kind kBusy at once, taking nothing, when the
  // bound is reached or the bot is stopping; otherwise onFinished (may be
  // empty) is called exactly once, on some task's thread, when every task the
  // update started has ended. An update whose id runs already (a second
  // delivery) takes no ticket and runs nothing: its onFinished comes with
  // the first one's.
  utils::Status Submit(SharedUpdate update, std::function<void()> onFinished);
  // Submitted updates running (each id once).
  size_t Running() const;

  // Which of a batch of update ids were handled already (their effects and
  // replies are stored): those are passed over. Set before the first update.
  // Concurrent callers (the webhook's posts) share look-ups: see CoalescedLookup.
  using HandledLookup = CoalescedLookup::Lookup;
  void SetHandledLookup(HandledLookup lookup);
  // The handled ones among updateIds, sorted (none without a lookup).
  std::vector<int64_t> Handled(const std::vector<int64_t>& updateIds);
  // Callers waiting for a look-up of the handled marks to start.
  size_t WaitingForHandled() const { return handled_ ? handled_->Waiting() : 0; }

  // The stop has begun: Submit refuses from now on.
  void StopTaking() { stopping_.store(true); }
  bool Stopping() const { return stopping_.load(); }
  // The dispatcher takes nothing more: Enter refuses from now on.
  void Close();

  InFlight& Tickets() { return inflight_; }
  const InFlight& Tickets() const { return inflight_; }
  Queue<TakenUpdate>& Updates() { return queue_; }
  const Queue<TakenUpdate>& Updates() const { return queue_; }

 private:
  utils::Status EnterLocked(SharedUpdate update, std::shared_ptr<UpdateTicket> ticket);  // with mu_ held

  std::unique_ptr<CoalescedLookup> handled_;  // set before use, then only read (null: none)
  InFlight inflight_{kMaxInFlight};
  Queue<TakenUpdate> queue_{kUpdateQueueCapacity};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  // Submitted updates that run, with the onFinished of their other
  // deliveries. Taken after mu_ (never before) and by a finishing ticket.
  mutable std::mutex runningMu_;
  std::map<int64_t, std::vector<std::function<void()>>> running_;  // guarded by runningMu_
};

}  // namespace tessera
