// The Bot API client: the one request operation and the methods on top of it.
#include <string>
#include <thread>

#include "tessera/runtime/bot_state.h"
#include "tessera/send/outbox.h"
#include "tessera/send/split.h"

namespace tessera {
namespace detail {
namespace {

std::string ReplaceAll(std::string s, const std::string& what, const std::string& with) {
  if (what.empty()) return s;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

std::string WithoutLineBreaks(std::string s) {
  std::erase_if(s, [](char c) { return c == '\n' || c == '\r'; });
  return s;
}

// Decodes a Bot API envelope; the result object, or an array or boolean result
// (setWebhook and the like answer a bare true) under "data".
ApiCall DecodeEnvelope(const std::string& body) {
  ApiCall call;
  JsonMap envelope;
  try {
    envelope = JsonMap::parse(body);
  } catch (const std::exception& e) {
    call.err = utils::Error(std::string("decoding response: ") + e.what(), utils::ErrorKind::kUnreadable);
    return call;
  }
  if (!envelope.is_object()) {
    call.err = utils::Error(std::string("decoding response: expected an object, got ") + envelope.type_name());
    return call;
  }
  try {
    bool ok = false;
    std::string description;
    int64_t code = 0;
    if (auto it = envelope.find("ok"); it != envelope.end() && !it->is_null()) ok = it->get<bool>();
    if (auto it = envelope.find("description"); it != envelope.end() && !it->is_null()) {
      description = it->get<std::string>();
    }
    if (auto it = envelope.find("error_code"); it != envelope.end() && !it->is_null()) code = it->get<int64_t>();
    if (auto it = envelope.find("parameters"); it != envelope.end() && it->is_object()) {
      if (auto ra = it->find("retry_after"); ra != it->end() && ra->is_number()) call.retryAfter = ra->get<int64_t>();
    }
    auto result = envelope.find("result");
    if (result == envelope.end() || result->is_null()) {
      call.result = JsonMap::object();
    } else if (result->is_object()) {
      call.result = std::move(*result);
    } else if (result->is_array() || result->is_boolean()) {
      call.result = JsonMap::object();
      call.result["data"] = std::move(*result);
    } else {
      call.err = utils::Error(std::string("decoding response: result is ") + result->type_name() +
                              ", neither an object nor an array");
      return call;
    }
    if (!ok) {
      call.result = JsonMap::object();
      call.err = utils::Error("[" + std::to_string(code) + "] " + description);
      call.errorCode = code;
      call.description = description;
    }
  } catch (const std::exception& e) {
    call = ApiCall{};
    call.err = utils::Error(std::string("decoding response: ") + e.what());
  }
  return call;
}

}  // namespace

utils::Result<HttpRequest> EncodeCall(const Bot::State& s, const std::string& method, const JsonMap& params) {
  auto [json, encodeErr] = MapToJson(params);
  if (encodeErr) return {{}, encodeErr};
  HttpRequest request;
  request.body = json + "\n";

  if (s.debug && s.requestLogger) {
    std::string logged = request.body;
    // setWebhook's secret token is as secret as the bot token.
    if (auto secret = params.find("secret_token"); secret != params.end()) {
      JsonMap hidden = params;
      hidden["secret_token"] = "<SECRET>";
      logged = MapToJson(hidden).value + "\n";
    }
    s.requestLogger->Debug(WithoutLineBreaks("POST " + s.apiURL + "/bot<TOKEN>/" + method + " " + logged));
  }

  request.url = s.apiURL + "/bot" + s.token + "/" + method;
  request.contentType = "application/json";
  request.resend = IsIdempotent(method) ? Resend::kAllowed : Resend::kNever;
  return {std::move(request), utils::Ok()};
}

ApiCall DecodeCall(const Bot::State& s, utils::Result<HttpResponse> answer, std::string* rawBody) {
  auto& [response, err] = answer;
  if (err) {
    // The transport may name the URL; the token never leaves the client.
    ApiCall failed;
    failed.result = JsonMap::object();
    failed.err = utils::Error(ReplaceAll(err->Message(), s.token, "<TOKEN>"));
    failed.transportFailed = true;
    failed.bodySent = response.bodySent;
    return failed;
  }
  if (rawBody != nullptr) *rawBody = response.body;
  ApiCall call = DecodeEnvelope(response.body);
  // A proxy's error page is no envelope; its status still says whether to retry.
  if (call.err && call.errorCode == 0 && response.status >= 500) call.errorCode = response.status;
  return call;
}

ApiCall CallApiOnce(Bot::State& s, const std::string& method, const JsonMap& params, const std::atomic<bool>* abort,
                    std::string* rawBody) {
  auto [request, encodeErr] = EncodeCall(s, method, params);
  if (encodeErr) {
    ApiCall failed;
    failed.err = encodeErr;
    return failed;
  }
  return DecodeCall(s, s.transport->Post(request.url, request.contentType, request.body, abort, request.resend),
                    rawBody);
}

ApiCall CallApi(Bot::State& s, const std::string& method, const JsonMap& params, const std::atomic<bool>* abort,
                std::string* rawBody) {
  // The poller keeps its own back-off and honours retry_after itself.
  if (method == "getUpdates") return CallApiOnce(s, method, params, abort, rawBody);
  const auto first = std::chrono::steady_clock::now();
  int backoffRetries = 0, rateLimitRetries = 0;
  for (;;) {
    ApiCall call = CallApiOnce(s, method, params, abort, rawBody);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first);
    const RetryDecision d =
        DecideRetry(call.Attempt(), IsIdempotent(method), backoffRetries, rateLimitRetries, elapsed, s.retryPolicy);
    if (d.action != RetryAction::kRateLimit && d.action != RetryAction::kBackoff) return call;
    if (d.action == RetryAction::kRateLimit) {
      ++rateLimitRetries;
    } else {
      ++backoffRetries;
    }
    s.logger->Debug(method + ": " + call.err->Message() + "; calling again in " + std::to_string(d.wait.count()) +
                    " ms");
    // Slices, so that a stop (abort) ends the wait soon.
    const auto until = std::chrono::steady_clock::now() + d.wait;
    while (std::chrono::steady_clock::now() < until) {
      if (abort != nullptr && abort->load()) return call;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(kRetryWaitSlice, until - std::chrono::steady_clock::now()));
    }
  }
}

OutgoingCall Call(const std::string& method, JsonMap params) {
  OutgoingCall c;
  c.method = method;
  c.params = std::move(params);
  return c;
}

std::vector<OutgoingCall> ReplyCalls(const std::string& method, JsonMap params) {
  const bool photo = method == "sendPhoto";
  const char* key = photo ? "caption" : "text";
  const bool markdown = params.contains("parse_mode") && params["parse_mode"] == kParseModeMarkdown;
  std::vector<OutgoingCall> calls;
  if (!params.contains(key) || !params[key].is_string()) {
    calls.push_back(Call(method, std::move(params)));
    return calls;
  }
  const std::string text = params[key].get<std::string>();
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
  return calls;
}

int64_t ChatOf(const JsonMap& params) {
  auto it = params.find("chat_id");
  if (it == params.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

}  // namespace detail

utils::Result<nlohmann::json> Bot::request(const std::string& methodName, const nlohmann::json& params) {
  detail::ApiCall call = detail::CallApi(*state_, methodName, params, nullptr);
  return {std::move(call.result), call.err};
}

utils::Result<User> Bot::GetMe() {
  auto [result, err] = request("getMe", NO_PARAMS);
  if (err) return {{}, err};
  User me;
  if (auto decodeErr = MapToStruct(result, me)) return {{}, decodeErr};
  return {std::move(me), utils::Ok()};
}

namespace {

template <class P>
utils::Result<JsonMap> CallsOf(const std::string& method, const P& params, std::vector<OutgoingCall>& calls,
                               int64_t& chat) {
  auto [map, encodeErr] = StructToMap(params);
  if (encodeErr) return {{}, encodeErr};
  chat = detail::ChatOf(map);
  calls = detail::ReplyCalls(method, std::move(map));
  return {};
}

template <class P>
utils::Result<Message> Send(Bot::State& s, const std::string& method, const P& params) {
  std::vector<OutgoingCall> calls;
  int64_t chat = 0;
  if (auto [unused, err] = CallsOf(method, params, calls, chat); err) return {{}, err};
  auto [result, err] = s.outbox->EnqueueAndWait(chat, std::move(calls));
  if (err) return {{}, err};
  // A list or a bare boolean where a message belongs is no message.
  if (result.contains("data")) return {{}, utils::Error("decoding response: the result is not a message")};
  Message sent;
  if (auto decodeErr = MapToStruct(result, sent)) return {{}, decodeErr};
  return {std::move(sent), utils::Ok()};
}

template <class P>
void HandOver(Bot::State& s, const std::string& method, const P& params) {
  std::vector<OutgoingCall> calls;
  int64_t chat = 0;
  if (auto [unused, err] = CallsOf(method, params, calls, chat); err) {
    s.logger->Error(*err);
    return;
  }
  // The update stays unconfirmed until its reply is out (or held long enough).
  const std::shared_ptr<ReplyHold> hold = HoldForReply();
  for (auto& c : calls) c.hold = hold;
  // A full chat queue logs its own line.
  (void)s.outbox->Enqueue(chat, std::move(calls));
}

}  // namespace

utils::Result<Message> Bot::SendMessage(const SendMessageP& params) { return Send(*state_, "sendMessage", params); }

utils::Result<Message> Bot::SendPhoto(const SendPhotoP& params) { return Send(*state_, "sendPhoto", params); }

void Bot::QueueMessage(const SendMessageP& params) { HandOver(*state_, "sendMessage", params); }

void Bot::QueuePhoto(const SendPhotoP& params) { HandOver(*state_, "sendPhoto", params); }

tessera::ReplyStats Bot::ReplyStats() const { return state_->outbox->Stats(); }

}  // namespace tessera
