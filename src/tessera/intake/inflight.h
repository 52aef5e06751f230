// The updates taken and not yet finished, and the getUpdates offset that
// confirms only finished ones.
//
// Bound: at most kMaxInFlight updates are taken and unfinished at once (the
// update queue and the running tasks together); the poller asks for no more
// than there is room for. An update is finished when every task it started
// has ended and every hold its replies took is let go (a reply waiting to be
// stored, or, not stored, to be sent: delivery/reply_hold.h). The offset is the lowest unfinished update id, so a crash at any
// moment loses nothing: what was not finished is delivered again. Ids at or
// above the offset that come back are skipped, finished or not.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "tessera/delivery/reply_hold.h"

namespace tessera {

// Updates taken and unfinished at once; equals the update queue's capacity.
inline constexpr size_t kMaxInFlight = 256;
// The Bot API's largest getUpdates limit: the window of known ids at or above
// the offset never grows beyond it, as getUpdates returns ids from the offset.
inline constexpr size_t kMaxPollBatch = 100;

class InFlight;

// One taken update. Every task it starts holds it (the task's UpdateScope,
// durability/reply_capture.h, carries it to the tasks that one spawns and to
// the holds its replies take); the last release finishes it.
struct UpdateTicket {
  InFlight* owner = nullptr;
  int64_t id = 0;
  bool polled = false;  // taken from getUpdates (its id counts for the offset)
  std::atomic<int> holds{1};
  std::function<void()> onFinished;
};

void Hold(UpdateTicket& ticket);
void Release(UpdateTicket& ticket);

// Keeps an update unfinished while one of its replies waits in the outgoing
// queue, so that a crash before the reply went out delivers the update again.
class TicketHold final : public ReplyHold {
 public:
  explicit TicketHold(std::shared_ptr<UpdateTicket> ticket);
  ~TicketHold() override;
  TicketHold(const TicketHold&) = delete;
  TicketHold& operator=(const TicketHold&) = delete;
  void Release() override;

 private:
  std::shared_ptr<UpdateTicket> ticket_;
  std::atomic<bool> released_{false};
};

// A hold on ticket for one reply; null for a null ticket (a reply of no
// taken update). The caller names the ticket: its task's UpdateScope carries it.
std::shared_ptr<ReplyHold> HoldForReply(const std::shared_ptr<UpdateTicket>& ticket);

class InFlight {
 public:
  explicit InFlight(size_t bound = kMaxInFlight) : bound_(bound) {}

  // What the next getUpdates may ask for.
  struct Window {
    int64_t offset = 0;
    int64_t limit = 0;     // 0: no room, wait for a finish
    size_t known = 0;      // ids at or above the offset already taken
    uint64_t version = 0;  // for WaitForFinish: counts the changes that open room
  };
  Window Next() const;

  // Takes a polled update; null when its id is already taken or below the
  // offset, or when the bound is reached (it is then left for a later poll),
  // or when it is outside 0..kMaxTelegramId (it could not be confirmed).
  std::shared_ptr<UpdateTicket> TakePolled(int64_t id);
  // Takes an update handed in from outside (no offset); null when the bound is reached.
  std::shared_ptr<UpdateTicket> TakeSubmitted(std::function<void()> onFinished);
  // Marks a polled id as finished without handling it (it does not decode).
  // False when the id was already taken or is below the offset, or is
  // outside 0..kMaxTelegramId.
  bool SkipPolled(int64_t id);

  // Called by the last Release of a ticket.
  void Finish(UpdateTicket& ticket);

  // Already taken (or skipped), or below the offset: a poll passes it over.
  bool Known(int64_t id) const;
  int64_t Offset() const;
  size_t Unfinished() const;
  // Ids at or above the offset: they come again on the next start.
  size_t Known() const;
  uint64_t Received() const;
  uint64_t Handled() const;
  uint64_t Skipped() const;

  // Waits until room opens after `version` (the offset moves, or the count of
  // unfinished updates falls below the bound), the time is up or stop is requested.
  // A finish above the offset changes neither, so it wakes no poller.
  void WaitForFinish(uint64_t version, std::chrono::milliseconds limit, std::stop_token stop) const;
  // Waits until nothing is unfinished or the deadline passes; true when nothing is.
  bool WaitAllFinished(std::chrono::steady_clock::time_point deadline) const;

 private:
  int64_t OffsetLocked() const;
  // Drops the finished ids at the offset; true when the offset moved.
  bool PruneLocked();

  const size_t bound_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;        // a ticket finished
  std::map<int64_t, bool> window_;                     // polled ids at or above the offset -> finished; guarded by mu_
  int64_t next_ = 0;                                   // highest polled id + 1 (0 before any); guarded by mu_
  size_t unfinished_ = 0;                              // guarded by mu_
  uint64_t version_ = 0;                               // bumps when room opens; guarded by mu_
  uint64_t received_ = 0, handled_ = 0, skipped_ = 0;  // guarded by mu_
};

}  // namespace tessera
