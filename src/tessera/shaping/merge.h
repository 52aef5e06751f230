// Merging of waiting replies: when a chat's turn comes and several text
// replies wait for it, they go out as one message, in their order, separated
// by a blank line, up to the Bot API's 4096 characters as shown. In a group
// each part begins with a mention of the player it answers; a reply that goes
// out on its own is sent exactly as it was made.
//
// A pure piece over a chat's waiting replies, whoever keeps them: the
// in-memory outgoing queue, or a store that marks every reply of a merged
// message sent together. Given the same replies in the same order it always
// covers the same ones, so a queue may count ahead how many messages it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/shaping/markup.h"
#include "tessera/shaping/split.h"

namespace tessera {

// The player a reply answers: the sender of the message it replies to.
struct ReplyAuthor {
  int64_t id = 0;  // 0: unknown; such a reply is never merged in a group
  std::string firstName;
};

// One reply waiting for its chat's turn.
struct WaitingReply {
  std::string method;     // "sendMessage" or "sendPhoto"
  std::string text;       // the text, or the photo's caption
  std::string parseMode;  // as sent: "" for none, "Markdown", "MarkdownV2", "HTML"
  ReplyAuthor author;
  uint64_t ref = 0;    // the caller's handle, handed back in MergedMessage::refs
  bool alone = false;  // set by the caller for a reply that must go out as it is (markup, a piece of a split text)
};

// The fields of a waiting reply that a tally reads, viewed where they are.
struct WaitingView {
  std::string_view method;
  std::string_view text;
  std::string_view parseMode;
  const ReplyAuthor* author = nullptr;  // never null
  bool alone = false;
};

// The next message of a chat.
struct MergedMessage {
  std::string method;  // "sendMessage", or the lone reply's own method
  std::string text;
  std::string parseMode;
  std::vector<TextLink> links;  // the mentions of a merged message without parse mode, as entities
  size_t count = 0;             // how many of the waiting replies, from the first, it covers
  std::vector<uint64_t> refs;   // their refs, in order
};

// Counts, reply by reply, the messages that replies in this order become.
class MergeTally {
 public:
  explicit MergeTally(bool group = false, size_t limit = kMaxTextUnits) : group_(group), limit_(limit) {}
  // Adds the next reply; true when it begins a message of its own (the first
  // one always does), false when it joins the message before it.
  bool Add(const WaitingReply& reply);
  bool Add(const WaitingView& reply);
  // Replies in the message being tallied.
  size_t Replies() const { return replies_; }

 private:
  bool group_;
  size_t limit_;
  size_t replies_ = 0;
  bool open_ = false;  // the message may take more replies
  Markup markup_ = Markup::kNone;
  size_t units_ = 0;  // shown, as merged: every part with its mention
};

// The message the first of waiting begins: the lone reply as it stands, or
// the replies that merge with it. Empty waiting gives count 0. In a private
// chat (group false) the parts carry no mention.
MergedMessage NextMessage(std::span<const WaitingReply> waiting, bool group, size_t limit = kMaxTextUnits);

// Every one of replies (two or more, of one parse mode) as one message,
// whether or not they fit: what NextMessage writes once it has chosen them.
MergedMessage MergeAll(std::span<const WaitingReply> replies, bool group);

}  // namespace tessera
