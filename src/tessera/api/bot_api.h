// The Bot API seam: every call the bot makes (getMe, getUpdates, sendMessage,
// sendPhoto, setMyCommands, the webhook calls) goes through this interface,
// one call and one attempt at a time. The curl client (client.h) is the one
// the bot runs on; pacing, retries, the plain-text resend and the reply
// journal (delivery/, durability/) are layers that take a BotApi and know
// nothing of what is under it, so a test may put an in-process fake here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessera/api/api_call.h"
#include "tessera/api/json.h"

namespace tessera {

class Logger;

// Methods whose second arrival would do no harm: all but those that post
// something to a chat (send*, forward*, copy*).
bool IsIdempotent(const std::string& method);

// How one call may end early and what it hands back beside its result.
struct CallOptions {
  // The call ends early when *abort becomes true (may be null).
  const std::atomic<bool>* abort = nullptr;
  // The call is given up once this has passed since it began (zero: no
  // overall time-out, as a long poll needs).
  std::chrono::milliseconds timeout{0};
  // When given, receives the answer's body as it came (empty with no answer).
  std::string* rawBody = nullptr;
  // For a result that is an array of updates (getUpdates): an element whose
  // top-level update_id, a plain non-negative integer, this is true of may be
  // left unparsed, so that updates the caller passes over cost no tree. Such
  // an element is null in the result, and its index and id are added to
  // *passedOver (which must then be given); an element too deep is told in
  // ApiCall::tooDeep as ever, never here. A BotApi may ignore both and
  // parse every element: the caller still checks each one it gets.
  std::function<bool(int64_t updateId)> passOver{};
  std::vector<std::pair<size_t, int64_t>>* passedOver = nullptr;
};

// Many calls in flight on one thread, the loop's: Start, Run and AbortAll are
// called there, and every done callback runs there. Wake may be called from
// any thread. Each call behaves as BotApi::Call does (one attempt, the same
// errors), without an overall time-out.
class ApiLoop {
 public:
  using Done = std::function<void(ApiCall)>;
  virtual ~ApiLoop() = default;
  // Begins a call; done is told its outcome, from Run, AbortAll or (when the
  // call cannot even begin) at once.
  virtual void Start(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort, Done done) = 0;
  // The same for a call whose result nobody reads: a loop may leave an
  // accepted call's result empty instead of decoding it (its error, refusal
  // and failure are told as by Start).
  virtual void StartUnread(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort,
                           Done done) {
    Start(method, params, abort, std::move(done));
  }
  // Waits at most `timeout` for answers or a Wake, then tells the finished calls.
  virtual void Run(std::chrono::milliseconds timeout) = 0;
  // Makes a Run under way, or the next one, return soon.
  virtual void Wake() = 0;
  // Ends every call in flight as failed, telling each.
  virtual void AbortAll() = 0;
  virtual size_t InFlight() const = 0;
};

class BotApi {
 public:
  virtual ~BotApi() = default;
  // One call, one attempt, on the caller's thread; safe from many threads at once.
  virtual ApiCall Call(const std::string& method, const JsonMap& params, const CallOptions& options = {}) const = 0;
  // A loop of its own for a thread that keeps many calls in flight.
  virtual std::unique_ptr<ApiLoop> NewLoop() const = 0;
  // Where the calls are logged, so that what they bring (each update taken)
  // may be logged beside them; nullptr: nowhere.
  virtual Logger* RequestLog() const { return nullptr; }
};

}  // namespace tessera
