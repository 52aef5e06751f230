// What a queued reply carries for the update that made it: a hold that keeps
// the update unconfirmed until the reply is out. The outgoing queue lets go of
// it once the reply is sent or given up, or once it has waited
// kReplyConfirmHold, so that a slow chat never holds back intake; in-flight
// tracking (intake/inflight.h) gives the one implementation.
#pragma once

namespace tessera {

class ReplyHold {
 public:
  virtual ~ReplyHold() = default;
  // The first call lets the update finish; later ones do nothing.
  virtual void Release() = 0;
};

}  // namespace tessera
