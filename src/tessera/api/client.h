// The Bot API client over HTTP, the BotApi the bot runs on: one call, one
// attempt. It turns a method and its parameters into a POST, hands it to the
// transport and reads the answer; it knows nothing of pacing, retries or
// replies (delivery/ wraps any BotApi for those).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tessera/api/api_call.h"
#include "tessera/api/bot_api.h"
#include "tessera/api/json.h"
#include "tessera/http/http.h"
#include "tessera/ops/logger.h"
#include "utils/error.h"

namespace tessera {

// The Bot API's address when none is set.
inline constexpr const char* kDefaultApiURL = "https://api.telegram.org";
// TG_API_URL as the client uses it: without trailing "/" (the client appends
// "/bot<token>/<method>"), kDefaultApiURL when that leaves nothing.
std::string NormalizeApiURL(std::string url);

class Client : public BotApi {
 public:
  // apiURL as NormalizeApiURL makes it; newLoop makes the HTTP event loop of
  // each ApiLoop (NewLoop).
  Client(std::string token, std::string apiURL, std::shared_ptr<HttpTransport> transport,
         std::function<std::unique_ptr<HttpLoop>()> newLoop = NewCurlLoop);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each POST is written to logger (the token and secrets hidden); nullptr: none. Set before calls are made.
  void LogRequestsTo(Logger* logger);
  Logger* RequestLog() const override { return requestLog_.load(); }

  // The POST of one call, or why it cannot be made.
  utils::Result<HttpRequest> Encode(const std::string& method, const JsonMap& params) const;
  // What the Bot API answered to a call's POST (or the transport's failure).
  // rawBody, when given, receives the answer's body as it came.
  // With keepResult false, an accepted call's result is checked but left empty.
  ApiCall Decode(utils::Result<HttpResponse> answer, std::string* rawBody = nullptr, bool keepResult = true) const;
  // The same, with options' passOver and passedOver (CallOptions) applied to an array result.
  ApiCall Decode(utils::Result<HttpResponse> answer, std::string* rawBody, bool keepResult,
                 const CallOptions& options) const;
  // One call, one attempt: Encode, the transport's POST, Decode.
  ApiCall Call(const std::string& method, const JsonMap& params, const CallOptions& options = {}) const override;
  // Calls encoded here, in flight on an HTTP event loop, decoded here.
  std::unique_ptr<ApiLoop> NewLoop() const override;

  const std::string& ApiURL() const { return apiURL_; }

 private:
  const std::string token_;
  std::string apiURL_;
  const std::shared_ptr<HttpTransport> transport_;
  const std::function<std::unique_ptr<HttpLoop>()> newLoop_;
  std::atomic<Logger*> requestLog_{nullptr};
};

}  // namespace tessera
