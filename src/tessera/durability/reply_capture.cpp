// A capture opened in an update's scope, and the scope's view of it.
#include "tessera/durability/reply_capture.h"

namespace tessera::send {

ReplyCapture* UpdateScope::Capture() const { return capture_ && capture_->Journal() ? capture_ : nullptr; }

ReplyCapture::ReplyCapture(UpdateScope* scope)
    : scope_(scope),
      previous_(scope ? scope->capture_ : nullptr),
      journal_(scope ? scope->journal_ : nullptr),
      updateId_(scope ? scope->updateId_ : 0) {
  if (scope_) scope_->capture_ = this;
}

ReplyCapture::~ReplyCapture() {
  if (scope_) scope_->capture_ = previous_;
}

}  // namespace tessera::send
