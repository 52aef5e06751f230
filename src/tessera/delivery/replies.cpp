// Splitting of long replies into calls and the plain-text resend.
#include "tessera/delivery/replies.h"

#include "tessera/delivery/merged_call.h"
#include "tessera/shaping/split.h"

namespace tessera {
namespace {

OutgoingCall Call(const std::string& method, JsonMap params) {
  OutgoingCall c;
  c.method = method;
  c.params = std::move(params);
  return c;
}

}  // namespace

std::vector<OutgoingCall> ReplyCalls(const std::string& method, JsonMap params) {
  const bool photo = method == "sendPhoto";
  const char* key = photo ? "caption" : "text";
  const auto mode = params.find("parse_mode");
  const bool markdown =
      mode != params.end() && mode->is_string() && mode->get_ref<const std::string&>() == kParseModeMarkdown;
  std::vector<OutgoingCall> calls;
  if (!params.contains(key) || !params[key].is_string()) {
    calls.push_back(Call(method, std::move(params)));
    return calls;
  }
  // Read in place: params is not changed until the text is no longer read.
  const std::string& text = params[key].get_ref<const std::string&>();
  const size_t limit = photo ? kMaxCaptionUnits : kMaxTextUnits;
  // A UTF-16 unit takes at least one byte of UTF-8 and marks only shorten the
  // shown text, so a text of at most limit bytes fits without counting.
  if (text.size() <= limit || ShownUnits(text, markdown) <= limit) {
    calls.push_back(Call(method, std::move(params)));
    return calls;
  }
  std::string rest;
  if (photo) {
    // The caption keeps what fits; the rest follows as messages.
    auto [head, tail] = SplitHead(text, markdown, limit);
    JsonMap p = params;
    p[key] = head;
    calls.push_back(Call(method, std::move(p)));
    rest = std::move(tail);
  } else {
    rest = text;
  }
  JsonMap textParams = JsonMap::object();
  for (const char* k : {"chat_id", "message_thread_id", "business_connection_id", "parse_mode"}) {
    if (params.contains(k)) textParams[k] = params[k];
  }
  if (!photo) textParams = params;
  for (std::string& piece : SplitText(rest, markdown, kMaxTextUnits)) {
    JsonMap p = textParams;
    p["text"] = std::move(piece);
    calls.push_back(Call("sendMessage", std::move(p)));
  }
  if (calls.empty()) calls.push_back(Call(method, std::move(params)));  // only blanks: the Bot API says so
  // The pieces of a long reply go out as they were cut.
  for (auto& c : calls) c.alone = true;
  return calls;
}

int64_t ChatOf(const JsonMap& params) {
  auto it = params.find("chat_id");
  if (it == params.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

bool ResendAsPlainText(int64_t chat, OutgoingCall& call, const ApiCall& result, Logger& logger) {
  if (!call.parts.empty()) {
    // A merged message: its parts as plain text, merged again without parse mode.
    if (!IsEntityParseError(result) || !call.params.contains("parse_mode")) return false;
    logger.Error(call.method + " to chat " + std::to_string(chat) + ": " + result.err->Message() + "; its " +
                 std::to_string(call.parts.size()) +
                 " replies sent again as plain text. The original: " + call.params.value("text", std::string()));
    for (OutgoingCall& part : call.parts) {
      part.params["text"] = StripMarkdown(part.params.value("text", std::string()));
      part.params.erase("parse_mode");
    }
    Remerge(call, IsGroupChat(chat));
    return true;
  }
  const char* textKey = call.method == "sendPhoto" ? "caption" : "text";
  if (!IsEntityParseError(result) || !call.params.contains("parse_mode") || !call.params.contains(textKey) ||
      !call.params[textKey].is_string()) {
    return false;
  }
  const std::string original = call.params[textKey].get<std::string>();
  logger.Error(call.method + " to chat " + std::to_string(chat) + ": " + result.err->Message() +
               "; sent again as plain text. The original: " + original);
  call.params[textKey] = StripMarkdown(original);
  call.params.erase("parse_mode");
  return true;
}

}  // namespace tessera
