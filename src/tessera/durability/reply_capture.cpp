// The thread's update scope and reply capture.
#include "tessera/durability/reply_capture.h"

namespace tessera::send {
namespace {

thread_local int64_t currentUpdate = 0;
thread_local ReplyJournal* currentJournal = nullptr;
thread_local bool currentClaimed = false;
thread_local ReplyCapture* currentCapture = nullptr;

}  // namespace

UpdateScope::UpdateScope(int64_t updateId, ReplyJournal* journal)
    : previousUpdate_(currentUpdate), previousJournal_(currentJournal), previousClaimed_(currentClaimed) {
  currentUpdate = updateId;
  currentJournal = journal;
  currentClaimed = false;
}

UpdateScope::~UpdateScope() {
  currentUpdate = previousUpdate_;
  currentJournal = previousJournal_;
  currentClaimed = previousClaimed_;
}

bool UpdateScope::Claimed() { return currentClaimed; }
void UpdateScope::SetClaimed() { currentClaimed = currentUpdate != 0; }

int64_t UpdateScope::CurrentUpdate() { return currentUpdate; }
ReplyJournal* UpdateScope::CurrentJournal() { return currentJournal; }

ReplyCapture::ReplyCapture() : previous_(currentCapture), journal_(currentJournal), updateId_(currentUpdate) {
  currentCapture = this;
}

ReplyCapture::~ReplyCapture() { currentCapture = previous_; }

ReplyCapture* ReplyCapture::Current() { return currentCapture && currentCapture->journal_ ? currentCapture : nullptr; }

}  // namespace tessera::send
