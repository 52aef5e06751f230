// One Bot API call as the client saw it: the result, or why there is none. A
// refusal by the Bot API (ApiError: it answered ok:false) is a different thing
// from a failure to get an answer at all (HttpError: the network failed, or
// what came back was no Bot API answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessera/api/json.h"
#include "utils/error.h"

namespace tessera {

// The Bot API answered ok:false.
struct ApiError {
  int64_t code = 0;                   // error_code
  std::string description;            // description
  std::optional<int64_t> retryAfter;  // parameters.retry_after
};

// No Bot API answer: nothing came back (status 0), or the body was no
// envelope (a proxy's error page, with its HTTP status).
struct HttpError {
  long status = 0;
  bool bodySent = false;  // with status 0: the request went out before the failure
};

struct ApiCall {
  // The result as the Bot API sent it (an object, an array or a boolean); an
  // empty object when there is none or the call failed.
  JsonMap result = JsonMap::object();
  utils::Status err;
  std::optional<ApiError> api;    // set when the Bot API refused the call
  std::optional<HttpError> http;  // set when no Bot API answer came
  // Indexes of the elements of an array result nested deeper than
  // kMaxJsonDepth: each is null in result, the rest of the array decoded.
  std::vector<size_t> tooDeep;

  // Nothing came back at all (refused, reset, timed out).
  bool NoAnswer() const { return http && http->status == 0; }
  // The Bot API's error_code, or the HTTP status of an answer that was no envelope; 0 otherwise.
  int64_t Code() const { return api ? api->code : http ? http->status : 0; }
  std::optional<int64_t> RetryAfter() const { return api ? api->retryAfter : std::nullopt; }
};

}  // namespace tessera
