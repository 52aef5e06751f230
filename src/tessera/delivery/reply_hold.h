// What a queued reply that is not stored (REPLY_QUEUE=memory, a reply whose
// store id was lost with its commit's answer, the refusal of a full store)
// carries for the update that made it: a hold that keeps the update
// unconfirmed until the reply is out. A stored reply carries none: its update
// finished once it was stored. The outgoing queue lets go of a hold once the
// reply is sent or given up, or once it has waited kReplyConfirmHold, so that
// a slow chat never holds back intake; in-flight tracking (intake/inflight.h)
// gives the one implementation.
#pragma once

namespace tessera {

class ReplyHold {
 public:
  virtual ~ReplyHold() = default;
  // The first call lets the update finish; later ones do nothing.
  virtual void Release() = 0;
};

}  // namespace tessera
