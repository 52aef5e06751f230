// The outgoing queue's calls as waiting replies: which of them may be merged,
// and the one call that goes out for the replies a merged message covers.
#pragma once

#include <deque>

#include "tessera/delivery/pacer.h"
#include "tessera/shaping/merge.h"

namespace tessera {

// The reply a queued call stands for. A call that somebody waits on, or with
// parameters beyond the chat, the text and the parse mode, goes out alone.
WaitingReply WaitingOf(const OutgoingCall& call);
// The same as a view into the call (for a tally, while the call stays as it is).
WaitingView ViewOf(const OutgoingCall& call);

// Takes the next message off the front of a chat's queue (not empty): the
// front call as it is, or one sendMessage for the calls that merge with it,
// which keeps them (and their holds) as its parts.
OutgoingCall TakeMessage(std::deque<OutgoingCall>& calls, bool group);

// Writes a merged call's text again from its parts, every one of them (after
// the parts were changed, such as to plain text).
void Remerge(OutgoingCall& merged, bool group);

// The replies a call sends: its parts, or the call itself.
size_t RepliesOf(const OutgoingCall& call);

}  // namespace tessera
