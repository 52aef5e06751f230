// The in-process Bot API: answers made under one lock, a long poll waiting on
// a condition variable, a loop whose answers are told on its Run.
#include "support/in_process_bot_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <utility>

namespace testsupport {
namespace {

using tessera::ApiCall;
using tessera::JsonMap;

// A long poll looks at its abort flag at least this often.
constexpr std::chrono::milliseconds kAbortCheck{10};

// Success is the absence of err: Call reads it that way when it builds the envelope.
ApiCall Ok(JsonMap result) {
  ApiCall call;
  call.result = std::move(result);
  return call;
}

// Fills both err and api, so a refusal carries its code and plain description beside the combined
// text, such as "[400] Bad Request: chat not found".
ApiCall Refused(int64_t code, const std::string& description) {
  ApiCall call;
  call.err = utils::Error("[" + std::to_string(code) + "] " + description).From(utils::ErrorSource::kBotApi);
  call.api = tessera::ApiError{code, description, std::nullopt};
  return call;
}

// A network failure rather than a refusal: status 0, and api stays unset.
ApiCall NoAnswer(const std::string& why, bool bodySent) {
  ApiCall call;
  call.err = utils::Error(why, utils::ErrorKind::kBroken, utils::ErrorSource::kNetwork);
  call.http = tessera::HttpError{0, bodySent};
  return call;
}

// A key that is absent or holds something other than an integer, such as the string "5", gives the
// fallback.
int64_t Int(const JsonMap& params, const char* key, int64_t otherwise) {
  auto it = params.find(key);
  return it != params.end() && it->is_number_integer() ? it->get<int64_t>() : otherwise;
}

// Markdown the Bot API would parse: every '*', '_' and '`' closed (no escapes
// are read: a test's text has none).
bool MarkdownBalanced(const std::string& text) {
  // Each mark is counted by itself and must occur an even number of times: "*a*" passes, while
  // "snake_case" with its single underscore is refused. Nesting is not looked at.
  for (char mark : {'*', '_', '`'}) {
    if (std::count(text.begin(), text.end(), mark) % 2 != 0) return false;
  }
  return true;
}

// Calls answered as they start, told on the loop's next Run.
class InProcessLoop final : public tessera::ApiLoop {
 public:
  explicit InProcessLoop(const InProcessBotApi& api) : api_(api) {}

  // The call runs to its end here, so a getUpdates with a timeout blocks the caller for the whole
  // poll. Only the callback is put off, so done never runs inside Start.
  void Start(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort, Done done) override {
    pending_.emplace_back(api_.Call(method, params, tessera::CallOptions{.abort = abort}), std::move(done));
  }
  void Run(std::chrono::milliseconds timeout) override {
    {
      std::unique_lock lock(mu_);
      // Waits only when there is nothing to tell. A Wake that came before this Run left woken_
      // set, so the wait then ends at once.
      if (pending_.empty()) wake_.wait_for(lock, timeout, [this] { return woken_; });
      woken_ = false;
    }
    // The list is taken out first because a callback may call Start, which appends to pending_ and
    // would upset the iteration. Calls started that way are told on the next Run.
    auto told = std::move(pending_);
    pending_.clear();
    for (auto& [answer, done] : told) done(std::move(answer));
  }
  void Wake() override {
    // Setting the flag under the lock keeps a wake-up from slipping in between Run's check and its
    // sleep.
    std::lock_guard lock(mu_);
    woken_ = true;
    wake_.notify_all();
  }
  void AbortAll() override {
    // The answers already made are dropped and each callback hears "aborted" instead; the API's
    // record of those calls stays.
    auto told = std::move(pending_);
    pending_.clear();
    for (auto& entry : told) entry.second(NoAnswer("aborted", true));
  }
  // Counts calls already answered but not yet told.
  size_t InFlight() const override { return pending_.size(); }

 private:
  const InProcessBotApi& api_;
  std::vector<std::pair<ApiCall, Done>> pending_;  // the loop's thread only
  std::mutex mu_;
  std::condition_variable wake_;
  bool woken_ = false;  // guarded by mu_
};

}  // namespace

int64_t InProcessBotApi::PushText(const std::string& text, int64_t from) {
  std::lock_guard lock(mu_);
  // One number serves as both update_id and message_id, and it rises with every push, so updates_
  // stays sorted by id. The chat takes the sender's id, as in a private chat.
  const int64_t id = nextUpdateId_++;
  const JsonMap user = {{"id", from}, {"is_bot", false}, {"first_name", "Тест"}};
  updates_.push_back({{"update_id", id},
                      {"message",
                       {{"message_id", id},
                        {"date", static_cast<int64_t>(std::time(nullptr))},
                        {"from", user},
                        {"chat", {{"id", from}, {"type", "private"}, {"first_name", "Тест"}}},
                        {"text", text}}}});
  // Wakes a long poll waiting in Answer. WaitForCalls shares this condition variable and simply
  // checks its count again.
  changed_.notify_all();
  return id;
}

std::vector<InProcessBotApi::Recorded> InProcessBotApi::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<InProcessBotApi::Recorded> InProcessBotApi::CallsOf(const std::string& method) const {
  std::vector<Recorded> of;
  // Calls() returns a copy made under the lock, so its entries can be moved from without touching
  // the record.
  for (auto& call : Calls()) {
    if (call.method == method) of.push_back(std::move(call));
  }
  return of;
}

bool InProcessBotApi::WaitForCalls(const std::string& method, size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts since the object was made, not since this wait began, so calls already recorded satisfy
  // it. A long poll counts while it is still waiting, as it is recorded on arrival.
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const Recorded& c) { return c.method == method; })) >= count;
  });
}

int64_t InProcessBotApi::ConfirmedOffset() const {
  std::lock_guard lock(mu_);
  return confirmedOffset_;
}

ApiCall InProcessBotApi::Call(const std::string& method, const JsonMap& params,
                              const tessera::CallOptions& options) const {
  ApiCall call = Answer(method, params, options);
  // The raw body is rebuilt from the finished answer, in the Bot API's shape:
  // {"ok":true,"result":...}, or ok false with error_code and description. A call without an
  // answer leaves it empty.
  if (options.rawBody != nullptr) {
    JsonMap envelope = {{"ok", !call.err}};
    if (call.err) {
      envelope["error_code"] = call.Code();
      envelope["description"] = call.api ? call.api->description : call.err->Message();
    } else {
      envelope["result"] = call.result;
    }
    *options.rawBody = call.NoAnswer() ? "" : envelope.dump();
  }
  return call;
}

ApiCall InProcessBotApi::Answer(const std::string& method, const JsonMap& params,
                                const tessera::CallOptions& options) const {
  std::unique_lock lock(mu_);
  // Recorded before the method is looked at, so refused and unknown calls appear in the record
  // too.
  calls_.push_back({method, params});
  changed_.notify_all();

  if (method == "getMe") {
    return Ok({{"id", kBotId}, {"is_bot", true}, {"first_name", "Seam"}, {"username", kBotUsername}});
  }
  if (method == "getUpdates") {
    const int64_t offset = Int(params, "offset", 0);
    // A limit of 0 becomes 1 and one of 500 becomes 100.
    const int64_t limit = std::clamp<int64_t>(Int(params, "limit", 100), 1, 100);
    // The highest offset seen is kept, so a later poll with a lower one does not take it back.
    // Updates are not deleted, and such a poll gets them again.
    confirmedOffset_ = std::max(confirmedOffset_, offset);
    auto waiting = [&] {
      return std::any_of(updates_.begin(), updates_.end(), [&](const JsonMap& u) { return u["update_id"] >= offset; });
    };
    // The long poll: until an update comes, the poll's own timeout, the call's deadline or its abort.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Int(params, "timeout", 0));
    // A zero timeout in the options sets no deadline. With a poll timeout of 30 s and a call
    // timeout of 5 s, the wait ends after 5 s.
    if (options.timeout.count() > 0) until = std::min(until, std::chrono::steady_clock::now() + options.timeout);
    // With a timeout of 0 the loop is not entered and the answer comes at once. A waiting update
    // also wins over a raised abort flag, which is read only inside the loop.
    while (!waiting() && std::chrono::steady_clock::now() < until) {
      if (options.abort != nullptr && options.abort->load()) return NoAnswer("aborted", true);
      // The wait gives up mu_, which lets PushText and other calls in. It is cut into short slices
      // because setting the abort flag notifies nobody.
      changed_.wait_for(lock, kAbortCheck);
    }
    JsonMap result = JsonMap::array();
    // The oldest come first: offset 5 and limit 2 over ids 4 to 8 give 5 and 6. A poll that ran
    // out returns an empty array, which is a success.
    for (const auto& u : updates_) {
      if (u["update_id"] >= offset && static_cast<int64_t>(result.size()) < limit) result.push_back(u);
    }
    return Ok(std::move(result));
  }
  if (method == "sendMessage" || method == "sendPhoto") {
    const int64_t chat = Int(params, "chat_id", 0);
    // A missing chat_id and a literal 0 both end here. The refusals come before the message is
    // built, so they use up no message_id.
    if (chat == 0) return Refused(400, "Bad Request: chat not found");
    const std::string textKey = method == "sendMessage" ? "text" : "caption";
    if (params.value("parse_mode", "") == "Markdown" && !MarkdownBalanced(params.value(textKey, ""))) {
      return Refused(400, "Bad Request: can't parse entities: Can't find end of the entity");
    }
    // Message ids given to sent messages have their own counter, apart from the update ids. The
    // sign of the chat id picks the type: 42 is "private", -42 is "group".
    JsonMap message = {{"message_id", nextMessageId_++},
                       {"date", static_cast<int64_t>(std::time(nullptr))},
                       {"chat", {{"id", chat}, {"type", chat > 0 ? "private" : "group"}}}};
    if (auto text = params.find("text"); text != params.end()) message["text"] = *text;
    if (auto caption = params.find("caption"); caption != params.end()) message["caption"] = *caption;
    return Ok(std::move(message));
  }
  if (method == "setMyCommands" || method == "setWebhook" || method == "deleteWebhook") return Ok(true);
  if (method == "getWebhookInfo") return Ok({{"url", ""}, {"pending_update_count", 0}});
  // Marks the running test as failed without stopping it, so the caller still needs the answer
  // below.
  ADD_FAILURE() << "the in-process Bot API was called with a method it does not know: " << method;
  return Refused(404, "Not Found");
}

// The loop keeps a reference to this object, which must therefore outlive it.
std::unique_ptr<tessera::ApiLoop> InProcessBotApi::NewLoop() const { return std::make_unique<InProcessLoop>(*this); }

}  // namespace testsupport
