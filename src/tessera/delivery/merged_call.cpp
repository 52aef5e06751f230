// A chat's queued calls merged into the next message.
#include "tessera/delivery/merged_call.h"

#include <string>
#include <vector>

namespace tessera {
namespace {

bool OnlyChatTextAndParseMode(const JsonMap& params) {
  for (const auto& [key, value] : params.items()) {
    if (key != "chat_id" && key != "text" && key != "parse_mode") return false;
  }
  return true;
}

std::string_view StringParam(const JsonMap& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

bool Alone(const OutgoingCall& call) {
  return call.alone || call.id != 0 || !call.parts.empty() || !call.params.is_object() ||
         !OnlyChatTextAndParseMode(call.params);
}

// The merged call's method and parameters for m, its chat taken from its first part.
void Write(OutgoingCall& merged, const MergedMessage& m) {
  merged.method = m.method;
  JsonMap params = JsonMap::object();
  params["chat_id"] = merged.parts.front().params["chat_id"];
  params["text"] = m.text;
  if (!m.parseMode.empty()) params["parse_mode"] = m.parseMode;
  if (!m.links.empty()) {
    JsonMap entities = JsonMap::array();
    for (const TextLink& link : m.links) {
      entities.push_back({{"type", "text_link"}, {"offset", link.offset}, {"length", link.length}, {"url", link.url}});
    }
    params["entities"] = std::move(entities);
  }
  merged.params = std::move(params);
  merged.alone = true;
}

}  // namespace

WaitingReply WaitingOf(const OutgoingCall& call) {
  WaitingReply r;
  r.method = call.method;
  r.text = StringParam(call.params, call.method == "sendPhoto" ? "caption" : "text");
  r.parseMode = StringParam(call.params, "parse_mode");
  r.author = call.author;
  r.alone = Alone(call);
  return r;
}

WaitingView ViewOf(const OutgoingCall& call) {
  return WaitingView{call.method, StringParam(call.params, call.method == "sendPhoto" ? "caption" : "text"),
                     StringParam(call.params, "parse_mode"), &call.author, Alone(call)};
}

OutgoingCall TakeMessage(std::deque<OutgoingCall>& calls, bool group) {
  // A call alone in its chat's queue goes as it is: there is nothing to merge it with.
  if (calls.size() == 1) {
    OutgoingCall front = std::move(calls.front());
    calls.pop_front();
    return front;
  }
  // The run that may merge with the front call; the tally ends it where the merge would.
  std::vector<WaitingReply> run;
  MergeTally tally(group);
  for (const OutgoingCall& call : calls) {
    WaitingReply r = WaitingOf(call);
    if (tally.Add(r) && !run.empty()) break;
    run.push_back(std::move(r));
  }
  const MergedMessage m = NextMessage(run, group);
  if (m.count <= 1) {
    OutgoingCall front = std::move(calls.front());
    calls.pop_front();
    return front;
  }
  OutgoingCall merged;
  for (size_t i = 0; i < m.count; ++i) {
    merged.parts.push_back(std::move(calls.front()));
    calls.pop_front();
  }
  Write(merged, m);
  return merged;
}

void Remerge(OutgoingCall& merged, bool group) {
  std::vector<WaitingReply> parts;
  for (const OutgoingCall& part : merged.parts) parts.push_back(WaitingOf(part));
  Write(merged, MergeAll(parts, group));
}

size_t RepliesOf(const OutgoingCall& call) { return call.parts.empty() ? 1 : call.parts.size(); }

}  // namespace tessera
