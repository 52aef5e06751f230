// One look-up of the handled marks for many callers at once. Each webhook
// post asks about its one update; asked one by one, that is one database trip
// per update. Here the callers that arrive while a look-up runs wait and go
// together in the next one (as a group commit does), so under load there is
// one trip per group instead of one per update, and a caller alone is served
// at once on its own thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tessera {

// A look-up asks about at most this many ids; more waiting go in the next one.
inline constexpr size_t kHandledLookupMaxIds = 500;

class CoalescedLookup {
 public:
  // The handled ones among the ids asked (in any order). It reports a failure
  // by answering none (having logged it): every caller of that look-up then
  // counts its updates as not handled. Called by one thread at a time.
  using Lookup = std::function<std::vector<int64_t>(const std::vector<int64_t>& updateIds)>;

  explicit CoalescedLookup(Lookup lookup, size_t maxIds = kHandledLookupMaxIds);
  CoalescedLookup(const CoalescedLookup&) = delete;
  CoalescedLookup& operator=(const CoalescedLookup&) = delete;

  // The handled ones among updateIds, sorted, without repeats. When no
  // look-up runs, the caller runs one at once for everything waiting. While
  // one runs, the caller waits for it to end and then goes in the next; so,
  // as long as at most maxIds ids wait, it waits for no more than the look-up
  // it found running and the one it joins. Beyond that, waiting callers are
  // served in the order they came, maxIds ids per look-up. A caller with more
  // than maxIds ids asks in parts of maxIds.
  std::vector<int64_t> Handled(const std::vector<int64_t>& updateIds);

  // Callers waiting for a look-up that has not started yet.
  size_t Waiting() const;

 private:
  struct Waiter {
    const std::vector<int64_t>* ids;
    std::vector<int64_t> handled;
    bool done = false;  // guarded by mu_
  };

  std::vector<int64_t> HandledPart(const std::vector<int64_t>& updateIds);
  // Runs one look-up for the waiters at the front, with mu_ released while it runs.
  void RunLocked(std::unique_lock<std::mutex>& lock);

  const Lookup lookup_;
  const size_t maxIds_;
  mutable std::mutex mu_;
  std::condition_variable doneCv_;
  std::deque<Waiter*> waiting_;  // guarded by mu_; in the order they came
  bool running_ = false;         // guarded by mu_: a look-up runs
};

}  // namespace tessera
