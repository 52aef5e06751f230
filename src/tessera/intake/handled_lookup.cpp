// The handled marks' look-up shared by the callers that wait together.
#include "tessera/intake/handled_lookup.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tessera {

namespace {

void SortUnique(std::vector<int64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

CoalescedLookup::CoalescedLookup(Lookup lookup, size_t maxIds)
    : lookup_(std::move(lookup)), maxIds_(std::max<size_t>(1, maxIds)) {}

std::vector<int64_t> CoalescedLookup::Handled(const std::vector<int64_t>& updateIds) {
  if (!lookup_ || updateIds.empty()) return {};
  if (updateIds.size() <= maxIds_) return HandledPart(updateIds);
  std::vector<int64_t> handled;
  for (size_t from = 0; from < updateIds.size(); from += maxIds_) {
    const size_t to = std::min(updateIds.size(), from + maxIds_);
    const std::vector<int64_t> part(updateIds.begin() + static_cast<std::ptrdiff_t>(from),
                                    updateIds.begin() + static_cast<std::ptrdiff_t>(to));
    std::vector<int64_t> found = HandledPart(part);
    handled.insert(handled.end(), found.begin(), found.end());
  }
  SortUnique(handled);
  return handled;
}

std::vector<int64_t> CoalescedLookup::HandledPart(const std::vector<int64_t>& updateIds) {
  Waiter me{&updateIds, {}};
  std::unique_lock lock(mu_);
  waiting_.push_back(&me);
  // Whoever finds no look-up running runs the next one, for the waiters at
  // the front (itself among them unless more than maxIds ids came before).
  while (!me.done) {
    if (running_) {
      doneCv_.wait(lock);
      continue;
    }
    RunLocked(lock);
  }
  return std::move(me.handled);
}

void CoalescedLookup::RunLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<Waiter*> group;
  size_t asked = 0;
  while (!waiting_.empty() && (group.empty() || asked + waiting_.front()->ids->size() <= maxIds_)) {
    asked += waiting_.front()->ids->size();
    group.push_back(waiting_.front());
    waiting_.pop_front();
  }
  running_ = true;
  lock.unlock();

  // The look-up is a network call: no lock is held while it runs.
  std::vector<int64_t> found;
  try {
    std::vector<int64_t> ids;
    ids.reserve(asked);
    for (const Waiter* w : group) ids.insert(ids.end(), w->ids->begin(), w->ids->end());
    SortUnique(ids);
    found = lookup_(ids);
  } catch (...) {
    // Counts as a failed look-up, never leaves the waiters stuck.
    found.clear();
  }
  SortUnique(found);
  for (Waiter* w : group) {
    for (int64_t id : *w->ids) {
      if (std::binary_search(found.begin(), found.end(), id)) w->handled.push_back(id);
    }
    SortUnique(w->handled);
  }

  lock.lock();
  for (Waiter* w : group) w->done = true;
  running_ = false;
  doneCv_.notify_all();
}

size_t CoalescedLookup::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace tessera
