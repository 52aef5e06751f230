// The Bot API client: encoding a call, decoding its envelope, one attempt.
#include "tessera/api/client.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/api/bounded_json.h"
#include "tessera/api/envelope_scan.h"

namespace tessera {
namespace {

// The search resumes after the inserted text, so a replacement that contains what is not replaced
// again: "a" to "aa" turns "aba" into "aabaa". An empty what would match at every position without
// end, hence the early return.
std::string ReplaceAll(std::string s, const std::string& what, const std::string& with) {
  if (what.empty()) return s;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

// Keeps a logged request on one line; the body built by Encode ends in a line break.
std::string WithoutLineBreaks(std::string s) {
  std::erase_if(s, [](char c) { return c == '\n' || c == '\r'; });
  return s;
}

// An envelope nested too deep: parsed member by member, and an array result
// element by element, each held to the bound on its own (an update is as
// deep in a getUpdates answer as in a webhook post), so that one element too
// deep leaves the others readable. It is null in the result, its index in tooDeep.
ApiCall ParseDeepEnvelope(const std::string& body, JsonMap& envelope) {
  ApiCall call;
  // Text that is no object of members (or no array of elements) is not JSON,
  // as the parser would have found.
  const auto notJson = [&] {
    call.err = utils::Error("decoding response: not a JSON object", utils::ErrorKind::kUnreadable);
    return call;
  };
  auto members = TopLevelMembers(body);
  if (!members) return notJson();
  envelope = JsonMap::object();
  try {
    for (const auto& [key, raw] : *members) {
      if (key != "result" || !raw.starts_with('[')) {
        if (!WithinDepth(raw, kMaxJsonDepth)) {
          call.err = utils::Error("decoding response: nesting deeper than " + std::to_string(kMaxJsonDepth) +
                                  " levels in " + ShownPrefix(key, 32));
          return call;
        }
        envelope[std::string(key)] = JsonMap::parse(raw);
        continue;
      }
      auto elements = ArrayElements(raw);
      if (!elements) return notJson();
      JsonMap result = JsonMap::array();
      for (size_t i = 0; i < elements->size(); ++i) {
        if (WithinDepth((*elements)[i], kMaxJsonDepth)) {
          result.push_back(JsonMap::parse((*elements)[i]));
        } else {
          result.push_back(nullptr);
          call.tooDeep.push_back(i);
        }
      }
      envelope["result"] = std::move(result);
    }
  } catch (const std::exception& e) {
    call.err = utils::Error(std::string("decoding response: ") + e.what(), utils::ErrorKind::kUnreadable);
  }
  return call;
}

// What DecodeEnvelope may leave unparsed of an array result (CallOptions::passOver).
struct PassOver {
  const std::function<bool(int64_t)>& passes;
  std::vector<std::pair<size_t, int64_t>>& passed;
};

// An element's top-level update_id when it is written as a plain
// non-negative integer that fits (the parser reads it as that number);
// nothing otherwise.
std::optional<int64_t> PlainUpdateId(std::string_view element) {
  constexpr size_t kLongestId = 18;  // every such number fits int64_t
  const std::optional<std::string_view> raw = LastPlainTopLevelValue(element, "update_id");
  if (!raw || raw->empty() || raw->size() > kLongestId) return std::nullopt;
  if ((*raw)[0] == '0' && raw->size() > 1) return std::nullopt;  // no JSON number
  int64_t id = 0;
  for (const char c : *raw) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

// A key the parser reads as written: printable ASCII, no escape.
bool PlainKey(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; });
}

// What ParsePassingOver does with each element of the result array.
enum class ElementFate : char { kParse, kPassOver, kTooDeep };

// The parser's events for the whole envelope, handed on to the tree builder
// but for those of the result's elements to leave unparsed, each of which
// becomes a null. One parse of the whole text: the same checks, the same
// tree, one lexer.
class PassingOverSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<JsonMap>;
  PassingOverSax(JsonMap& root, const std::vector<ElementFate>& fates) : dom_(root, false), fates_(fates) {}

  bool null() { return Scalar() ? dom_.null() : true; }
  bool boolean(bool v) { return Scalar() ? dom_.boolean(v) : true; }
  bool number_integer(JsonMap::number_integer_t v) { return Scalar() ? dom_.number_integer(v) : true; }
  bool number_unsigned(JsonMap::number_unsigned_t v) { return Scalar() ? dom_.number_unsigned(v) : true; }
  bool number_float(JsonMap::number_float_t v, const JsonMap::string_t& text) {
    return Scalar() ? dom_.number_float(v, text) : true;
  }
  bool string(JsonMap::string_t& v) { return Scalar() ? dom_.string(v) : true; }
  bool binary(JsonMap::binary_t& v) { return Scalar() ? dom_.binary(v) : true; }
  bool start_object(std::size_t n) { return Open() ? dom_.start_object(n) : true; }
  bool start_array(std::size_t n) {
    const bool opens = Open();
    // The result array: its elements come next, one level down.
    if (opens && depth_ == 2 && inResult_) {
      inResultArray_ = true;
      next_ = 0;
    }
    return opens ? dom_.start_array(n) : true;
  }
  bool end_object() { return Close() ? dom_.end_object() : true; }
  bool end_array() {
    if (inResultArray_ && depth_ == 2 && skipUntil_ == 0) inResultArray_ = false;
    return Close() ? dom_.end_array() : true;
  }
  bool key(JsonMap::string_t& k) {
    if (skipUntil_ != 0) return true;
    if (depth_ == 1) inResult_ = k == "result";
    return dom_.key(k);
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    errored_ = true;
    return false;
  }
  bool Errored() const { return errored_ || dom_.is_errored(); }

 private:
  // An element of the result array begins here: whether it is built.
  bool Element() {
    if (!inResultArray_ || depth_ != 2) return true;
    const size_t i = next_++;
    return i >= fates_.size() || fates_[i] == ElementFate::kParse;
  }
  bool Scalar() { return skipUntil_ == 0 && Element(); }
  // A container begins: true when it is built. An element left unparsed is a
  // null, and what it holds is passed by.
  bool Open() {
    if (skipUntil_ != 0) {
      ++depth_;
      return false;
    }
    if (!Element()) {
      dom_.null();
      skipUntil_ = ++depth_;
      return false;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    if (skipUntil_ != 0) {
      if (depth_-- == skipUntil_) skipUntil_ = 0;
      return false;
    }
    --depth_;
    return true;
  }

  Dom dom_;
  const std::vector<ElementFate>& fates_;
  size_t depth_ = 0;      // containers open
  size_t skipUntil_ = 0;  // while an element is passed by: the depth inside it
  bool inResult_ = false;
  bool inResultArray_ = false;
  size_t next_ = 0;  // the index of the result's next element
  bool errored_ = false;
};

// The envelope parsed whole, with the elements of an array result that
// pass.passes is true of left unparsed (null), and those nested too deep
// (null, their indexes in tooDeep) as ParseDeepEnvelope leaves them. False
// when that is not plainly so (text not so made, a key with escapes, a second
// result, a member too deep, text that does not parse): the envelope is then
// parsed as ever, and fails or not as it would have.
bool ParsePassingOver(const std::string& body, JsonMap& envelope, ApiCall& call, const PassOver& pass) {
  auto members = TopLevelMembers(body);
  if (!members) return false;
  std::vector<ElementFate> fates;
  bool sawResult = false;
  for (const auto& [key, raw] : *members) {
    if (!PlainKey(key)) return false;
    if (key != "result" || !raw.starts_with('[')) {
      if (!WithinDepth(raw, kMaxJsonDepth)) return false;
      if (key == "result") {
        if (sawResult) return false;
        sawResult = true;
      }
      continue;
    }
    if (sawResult) return false;
    sawResult = true;
    auto elements = ArrayElements(raw);
    if (!elements) return false;
    fates.reserve(elements->size());
    for (size_t i = 0; i < elements->size(); ++i) {
      const std::string_view element = (*elements)[i];
      if (!WithinDepth(element, kMaxJsonDepth)) {
        fates.push_back(ElementFate::kTooDeep);
        call.tooDeep.push_back(i);
        continue;
      }
      const std::optional<int64_t> id = element.starts_with('{') ? PlainUpdateId(element) : std::nullopt;
      if (id && pass.passes(*id)) {
        fates.push_back(ElementFate::kPassOver);
        pass.passed.emplace_back(i, *id);
        continue;
      }
      fates.push_back(ElementFate::kParse);
    }
  }
  PassingOverSax sax(envelope, fates);
  try {
    if (!JsonMap::sax_parse(body, &sax) || sax.Errored()) return false;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Decodes a Bot API envelope; its result is kept as it came (an object, an
// array, or a bare true as setWebhook and the like answer). Nothing nested
// deeper than kMaxJsonDepth reaches the parser. With pass, elements of an
// array result may be left unparsed (ParsePassingOver).
ApiCall DecodeEnvelope(const std::string& body, const PassOver* pass) {
  ApiCall call;
  JsonMap envelope;
  bool parsed = false;
  if (pass != nullptr) {
    parsed = ParsePassingOver(body, envelope, call, *pass);
    if (!parsed) {
      call = ApiCall{};
      pass->passed.clear();
    }
  }
  if (!parsed && !WithinDepth(body, kMaxJsonDepth)) {
    call = ParseDeepEnvelope(body, envelope);
    if (call.err) return call;
  } else if (!parsed) {
    try {
      envelope = JsonMap::parse(body);
    } catch (const std::exception& e) {
      call.err = utils::Error(std::string("decoding response: ") + e.what(), utils::ErrorKind::kUnreadable);
      return call;
    }
  }
  if (!envelope.is_object()) {
    call.err = utils::Error(std::string("decoding response: expected an object, got ") + envelope.type_name());
    return call;
  }
  try {
    bool ok = false;
    ApiError refused;
    if (auto it = envelope.find("ok"); it != envelope.end() && !it->is_null()) ok = it->get<bool>();
    if (auto it = envelope.find("description"); it != envelope.end() && !it->is_null()) {
      refused.description = it->get<std::string>();
    }
    if (auto it = envelope.find("error_code"); it != envelope.end() && !it->is_null()) {
      refused.code = it->get<int64_t>();
    }
    if (auto it = envelope.find("parameters"); it != envelope.end() && it->is_object()) {
      if (auto ra = it->find("retry_after"); ra != it->end() && ra->is_number()) {
        refused.retryAfter = ra->get<int64_t>();
      }
    }
    auto result = envelope.find("result");
    if (result == envelope.end() || result->is_null()) {
      call.result = JsonMap::object();
    } else if (result->is_object() || result->is_array() || result->is_boolean()) {
      call.result = std::move(*result);
    } else {
      call.err = utils::Error(std::string("decoding response: result is ") + result->type_name() +
                              ", neither an object nor an array");
      return call;
    }
    if (!ok) {
      call.result = JsonMap::object();
      call.tooDeep.clear();
      if (pass != nullptr) pass->passed.clear();
      call.err = utils::Error("[" + std::to_string(refused.code) + "] " + refused.description);
      call.api = std::move(refused);
    }
  } catch (const std::exception& e) {
    call = ApiCall{};
    if (pass != nullptr) pass->passed.clear();
    call.err = utils::Error(std::string("decoding response: ") + e.what());
  }
  return call;
}

}  // namespace

// Room made at once for a call's body: most replies fit.
constexpr size_t kBodyRoom = 1024;

// rfind with position 0 tests only the start of the name: sendMessage and copyMessage give false,
// setWebhook and getWebhookInfo true.
bool IsIdempotent(const std::string& method) {
  for (const char* prefix : {"send", "forward", "copy"}) {
    if (method.rfind(prefix, 0) == 0) return false;
  }
  return true;
}

// Strips every trailing slash, not just one: "host//" becomes "host", and "//" is emptied and
// becomes the default.
std::string NormalizeApiURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? kDefaultApiURL : url;
}

namespace {

// An ApiLoop over an HTTP event loop: each call encoded by the client as it
// starts, each answer decoded by it as it comes.
class ClientLoop final : public ApiLoop {
 public:
  ClientLoop(const Client& client, std::unique_ptr<HttpLoop> loop) : client_(client), loop_(std::move(loop)) {}

  void Start(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort, Done done) override {
    Begin(method, params, abort, std::move(done), true);
  }
  void StartUnread(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort,
                   Done done) override {
    Begin(method, params, abort, std::move(done), false);
  }
  void Run(std::chrono::milliseconds timeout) override { loop_->Run(timeout); }
  void Wake() override { loop_->Wake(); }
  void AbortAll() override { loop_->AbortAll(); }
  size_t InFlight() const override { return loop_->InFlight(); }

 private:
  void Begin(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort, Done done,
             bool keepResult) {
    auto [request, err] = client_.Encode(method, params);
    if (err) {
      ApiCall failed;
      failed.err = err;
      done(std::move(failed));
      return;
    }
    loop_->Start(std::move(request), abort,
                 [this, keepResult, done = std::move(done)](utils::Result<HttpResponse> answer) {
                   // Made in place: a default ApiCall would make an empty result first.
                   ApiCall result = [&]() -> ApiCall {
                     try {
                       return client_.Decode(std::move(answer), nullptr, keepResult);
                     } catch (const std::exception& e) {
                       ApiCall failed;
                       failed.err = utils::Error(std::string("sending failed: ") + e.what());
                       return failed;
                     }
                   }();
                   done(std::move(result));
                 });
  }

  const Client& client_;
  const std::unique_ptr<HttpLoop> loop_;
};

}  // namespace

Client::Client(std::string token, std::string apiURL, std::shared_ptr<HttpTransport> transport,
               std::function<std::unique_ptr<HttpLoop>()> newLoop)
    : token_(std::move(token)),
      apiURL_(NormalizeApiURL(std::move(apiURL))),
      transport_(std::move(transport)),
      newLoop_(std::move(newLoop)) {}

std::unique_ptr<ApiLoop> Client::NewLoop() const { return std::make_unique<ClientLoop>(*this, newLoop_()); }

// Only the pointer is kept, so the logger must outlive the calls that use it.
void Client::LogRequestsTo(Logger* logger) { requestLog_.store(logger); }

utils::Result<HttpRequest> Client::Encode(const std::string& method, const JsonMap& params) const {
  HttpRequest request;
  request.body.reserve(kBodyRoom);
  if (auto encodeErr = AppendJson(params, request.body)) return {{}, encodeErr};
  request.body += '\n';

  if (Logger* log = requestLog_.load()) {
    std::string logged = request.body;
    // setWebhook's secret token is as secret as the bot token.
    if (auto secret = params.find("secret_token"); secret != params.end()) {
      JsonMap hidden = params;
      hidden["secret_token"] = "<SECRET>";
      logged = MapToJson(hidden).value + "\n";
    }
    log->Debug(WithoutLineBreaks("POST " + apiURL_ + "/bot<TOKEN>/" + method + " " + logged));
  }

  request.url.reserve(apiURL_.size() + token_.size() + method.size() + 5);
  request.url.append(apiURL_).append("/bot").append(token_).append("/").append(method);
  request.contentType = "application/json";
  request.resend = IsIdempotent(method) ? Resend::kAllowed : Resend::kNever;
  return {std::move(request), utils::Ok()};
}

ApiCall Client::Decode(utils::Result<HttpResponse> answer, std::string* rawBody, bool keepResult) const {
  return Decode(std::move(answer), rawBody, keepResult, CallOptions{});
}

ApiCall Client::Decode(utils::Result<HttpResponse> answer, std::string* rawBody, bool keepResult,
                       const CallOptions& options) const {
  auto& [response, err] = answer;
  if (err) {
    // The transport may name the URL; the token never leaves the client.
    ApiCall failed;
    failed.err = utils::Error(ReplaceAll(err->Message(), token_, "<TOKEN>"), err->Kind(), utils::ErrorSource::kNetwork);
    failed.http = HttpError{0, response.bodySent};
    return failed;
  }
  if (options.passedOver != nullptr) options.passedOver->clear();
  std::optional<PassOver> pass;
  if (options.passOver && options.passedOver != nullptr) pass.emplace(options.passOver, *options.passedOver);
  // Most answers the sender reads are plain acceptances: no tree is built for their result.
  ApiCall call = !keepResult && IsPlainAcceptance(response.body)
                     ? ApiCall{}
                     : DecodeEnvelope(response.body, pass ? &*pass : nullptr);
  // The body is handed on once read: nothing decoded points into it.
  if (rawBody != nullptr) *rawBody = std::move(response.body);
  if (call.err) call.err = call.err->From(utils::ErrorSource::kBotApi);
  // A proxy's error page is no envelope; its status still says whether to retry.
  if (call.err && !call.api) call.http = HttpError{response.status, true};
  return call;
}

ApiCall Client::Call(const std::string& method, const JsonMap& params, const CallOptions& options) const {
  auto [request, encodeErr] = Encode(method, params);
  if (encodeErr) {
    ApiCall failed;
    failed.err = encodeErr;
    return failed;
  }
  return Decode(
      transport_->Post(request.url, request.contentType, request.body, options.abort, request.resend, options.timeout),
      options.rawBody, true, options);
}

}  // namespace tessera
