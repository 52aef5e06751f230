// The Bot API client: the one request operation and the methods on top of it.
#include <string>

#include "tessera/bot_state.h"

namespace tessera {
namespace detail {
namespace {


// The search resumes behind the inserted text, so a replacement that contains the pattern cannot
// loop: "aXbX" with X to XX becomes "aXXbX", goes on from index 3 and ends as "aXXbXX".
std::string ReplaceAll(std::string s, const std::string& what, const std::string& with) {
  // An empty pattern matches at every position and would keep the string growing.
  if (what.empty()) return s;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

// Keeps a request on one log line; the body handed in ends with a line feed.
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
    // Only text that is not JSON gets kUnreadable, which lets a caller tell it from the other
    // failures below. Check err before result: on this path result is still a JSON null, not an
    // object.
    call.err = utils::Error(std::string("decoding response: ") + e.what(), utils::ErrorKind::kUnreadable);
    return call;
  }
  if (!envelope.is_object()) {
    call.err = utils::Error(std::string("decoding response: expected an object, got ") + envelope.type_name());
    return call;
  }
  try {
    // A missing or null "ok" counts as a refusal, so the envelope {} ends as the error "[0] ". A
    // value of the wrong type makes get throw, which the catch below handles.
    bool ok = false;
    std::string description;
    int64_t code = 0;
    if (auto it = envelope.find("ok"); it != envelope.end() && !it->is_null()) ok = it->get<bool>();
    if (auto it = envelope.find("description"); it != envelope.end() && !it->is_null()) {
      description = it->get<std::string>();
    }
    if (auto it = envelope.find("error_code"); it != envelope.end() && !it->is_null()) code = it->get<int64_t>();
    if (auto it = envelope.find("parameters"); it != envelope.end() && it->is_object()) {
      // Read before ok is judged, because the wait comes with refusals. An ok:false answer with
      // error_code 429 and retry_after 5 returns the error "[429] ..." and retryAfter 5.
      if (auto ra = it->find("retry_after"); ra != it->end() && ra->is_number()) call.retryAfter = ra->get<int64_t>();
    }
    auto result = envelope.find("result");
    if (result == envelope.end() || result->is_null()) {
      call.result = JsonMap::object();
    } else if (result->is_object()) {
      call.result = std::move(*result);
    } else if (result->is_array() || result->is_boolean()) {
      call.result = JsonMap::object();
      // Wrapping keeps a successful result an object in every case: a bare true becomes {"data":
      // true}.
      call.result["data"] = std::move(*result);
    } else {
      call.err = utils::Error(std::string("decoding response: result is ") + result->type_name() +
                              ", neither an object nor an array");
      return call;
    }
    // Clears the result but leaves retryAfter in place for the poller.
    if (!ok) {
      call.result = JsonMap::object();
      call.err = utils::Error("[" + std::to_string(code) + "] " + description);
    }
  } catch (const std::exception& e) {
    // The exception may come after some fields were set, so start afresh rather than return a
    // half-filled call.
    call = ApiCall{};
    call.err = utils::Error(std::string("decoding response: ") + e.what());
  }
  return call;
}

}  // namespace

// Encodes, logs, posts and decodes in that order, and the first failure ends the call. abort goes
// on to the transport and may be null. rawBody, when given, receives the answer before decoding,
// so it is filled even for an unreadable one, but not after a transport error.
ApiCall CallApi(Bot::State& s, const std::string& method, const JsonMap& params, const std::atomic<bool>* abort,
                std::string* rawBody) {
  auto [json, encodeErr] = MapToJson(params);
  if (encodeErr) return ApiCall{JsonMap::object(), encodeErr, std::nullopt};
  const std::string body = json + "\n";

  if (s.debug && s.requestLogger) {
    std::string logged = body;
    // setWebhook's secret token is as secret as the bot token.
    if (auto secret = params.find("secret_token"); secret != params.end()) {
      // The secret is masked in a copy; the body that is sent was built earlier and keeps the real
      // value.
      JsonMap hidden = params;
      hidden["secret_token"] = "<SECRET>";
      logged = MapToJson(hidden).value + "\n";
    }
    // The URL is put together again with a placeholder, since the real one carries the token in
    // its path.
    s.requestLogger->Debug(WithoutLineBreaks("POST " + s.apiURL + "/bot<TOKEN>/" + method + " " + logged));
  }

  auto [response, err] = s.transport->Post(s.apiURL + "/bot" + s.token + "/" + method, "application/json", body, abort);
  if (err) {
    // The transport may name the URL; the token never leaves the client.
    return ApiCall{JsonMap::object(), utils::Error(ReplaceAll(err->Message(), s.token, "<TOKEN>")), std::nullopt};
  }
  if (rawBody != nullptr) *rawBody = response.body;
  return DecodeEnvelope(response.body);
}

}  // namespace detail

// Passes no abort flag and drops retryAfter; code that needs either calls CallApi itself.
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

// Works for any parameter record with a to_json. The check for "data" has to come before decoding:
// MapToStruct ignores unknown keys, so a wrapped list or boolean could otherwise pass as a message
// with default fields.
template <class P>
utils::Result<Message> Send(Bot& bot, const std::string& method, const P& params) {
  auto [map, encodeErr] = StructToMap(params);
  if (encodeErr) return {{}, encodeErr};
  auto [result, err] = bot.request(method, map);
  if (err) return {{}, err};
  // A list or a bare boolean where a message belongs is no message.
  if (result.contains("data")) return {{}, utils::Error("decoding response: the result is not a message")};
  Message sent;
  if (auto decodeErr = MapToStruct(result, sent)) return {{}, decodeErr};
  return {std::move(sent), utils::Ok()};
}

}  // namespace

utils::Result<Message> Bot::SendMessage(const SendMessageP& params) { return Send(*this, "sendMessage", params); }

utils::Result<Message> Bot::SendPhoto(const SendPhotoP& params) { return Send(*this, "sendPhoto", params); }

}  // namespace tessera
