// What the outgoing queue is told of a stored reply just before it goes out:
// the durable store's fence, as the queue sees it.
#pragma once

namespace tessera::send {

// Whether a stored reply may go out now, asked just before it is sent.
enum class SendVerdict {
  kSend,  // still this owner's, its lease live past the margin, nothing older of its chat elsewhere
  kWait,  // this owner's, but its lease is not confirmed, or an older reply of its chat waits (not among those asked)
  kDrop,  // no longer this owner's (taken over, or gone): another instance sends it
};

}  // namespace tessera::send
