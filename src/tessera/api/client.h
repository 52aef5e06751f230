// The Bot API client: one call, one attempt. It turns a method and its
// parameters into a POST, hands it to the transport and reads the answer; it
// knows nothing of pacing, retries or replies (delivery/ wraps it for those).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "tessera/api/api_call.h"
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

// Methods whose second arrival would do no harm: all but those that post
// something to a chat (send*, forward*, copy*).
bool IsIdempotent(const std::string& method);

class Client {
 public:
  // apiURL as NormalizeApiURL makes it.
  Client(std::string token, std::string apiURL, std::shared_ptr<HttpTransport> transport);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each POST is written to logger (the token and secrets hidden); nullptr: none. Set before calls are made.
  void LogRequestsTo(Logger* logger);
  Logger* RequestLog() const { return requestLog_.load(); }

  // The POST of one call, or why it cannot be made.
  utils::Result<HttpRequest> Encode(const std::string& method, const JsonMap& params) const;
  // What the Bot API answered to a call's POST (or the transport's failure).
  // rawBody, when given, receives the answer's body as it came.
  ApiCall Decode(utils::Result<HttpResponse> answer, std::string* rawBody = nullptr) const;
  // One call, one attempt; it ends early when *abort becomes true (abort may be null).
  ApiCall Call(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort,
               std::string* rawBody = nullptr) const;
  // The same, also given up by the transfer itself once `timeout` has passed
  // since it began (zero: no overall time-out).
  ApiCall Call(const std::string& method, const JsonMap& params, const std::atomic<bool>* abort,
               std::chrono::milliseconds timeout, std::string* rawBody = nullptr) const;

  const std::string& ApiURL() const { return apiURL_; }

 private:
  const std::string token_;
  std::string apiURL_;
  const std::shared_ptr<HttpTransport> transport_;
  std::atomic<Logger*> requestLog_{nullptr};
};

}  // namespace tessera
