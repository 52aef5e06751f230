// Merging of waiting replies into the next message of a chat.
#include "tessera/shaping/merge.h"

namespace tessera {
namespace {

// Between the parts of a merged message, and between a mention and its reply.
constexpr std::string_view kPartSeparator = "\n\n";
constexpr std::string_view kMentionSeparator = ": ";
constexpr size_t kSeparatorUnits = 2;

struct Measured {
  bool mergeable = false;
  Markup markup = Markup::kNone;
  size_t units = 0;  // shown as a part of a merged message, its mention included
};

bool ShowsSomething(std::string_view text) { return text.find_first_not_of(" \t\r\n") != std::string_view::npos; }

Measured Measure(const WaitingView& r, bool group, size_t limit) {
  Measured m;
  m.markup = MarkupOf(r.parseMode);
  m.units = UnitsShown(r.text, m.markup);
  if (group) m.units += MentionOf(r.author->id, r.author->firstName, m.markup).units + kSeparatorUnits;
  // A photo, a text that the Bot API may refuse (or that a Markdown slip would
  // spoil for every part), one without its player, one too long to share.
  m.mergeable = !r.alone && r.method == "sendMessage" && m.markup != Markup::kUnknown && ShowsSomething(r.text) &&
                (m.markup != Markup::kMarkdown || LegacyMarkdownParses(r.text)) && (!group || r.author->id != 0) &&
                m.units <= limit;
  return m;
}

}  // namespace

bool MergeTally::Add(const WaitingReply& reply) {
  return Add(WaitingView{reply.method, reply.text, reply.parseMode, &reply.author, reply.alone});
}

bool MergeTally::Add(const WaitingView& reply) {
  const Measured m = Measure(reply, group_, limit_);
  if (replies_ > 0 && open_ && m.mergeable && m.markup == markup_ && units_ + kSeparatorUnits + m.units <= limit_) {
    units_ += kSeparatorUnits + m.units;
    ++replies_;
    return false;
  }
  replies_ = 1;
  open_ = m.mergeable;
  markup_ = m.markup;
  units_ = m.units;
  return true;
}

MergedMessage NextMessage(std::span<const WaitingReply> waiting, bool group, size_t limit) {
  size_t count = 0;
  MergeTally tally(group, limit);
  while (count < waiting.size()) {
    if (tally.Add(waiting[count]) && count > 0) break;
    ++count;
  }
  if (count == 0) return {};
  if (count > 1) return MergeAll(waiting.first(count), group);
  const WaitingReply& lone = waiting.front();
  MergedMessage out;
  out.method = lone.method;
  out.text = lone.text;
  out.parseMode = lone.parseMode;
  out.count = 1;
  out.refs = {lone.ref};
  return out;
}

MergedMessage MergeAll(std::span<const WaitingReply> replies, bool group) {
  MergedMessage out;
  if (replies.empty()) return out;
  out.method = "sendMessage";
  out.parseMode = replies.front().parseMode;
  out.count = replies.size();
  const Markup markup = MarkupOf(out.parseMode);
  size_t shown = 0;  // UTF-16 units so far, for the entities of a text without parse mode
  for (size_t i = 0; i < replies.size(); ++i) {
    const WaitingReply& r = replies[i];
    if (i > 0) {
      out.text += kPartSeparator;
      shown += kSeparatorUnits;
    }
    if (group) {
      Mention mention = MentionOf(r.author.id, r.author.firstName, markup);
      if (mention.link) {
        mention.link->offset = shown;
        out.links.push_back(std::move(*mention.link));
      }
      out.text += mention.text;
      out.text += kMentionSeparator;
      shown += mention.units + kSeparatorUnits;
    }
    out.text += r.text;
    shown += UnitsShown(r.text, markup);
    out.refs.push_back(r.ref);
  }
  return out;
}

}  // namespace tessera
