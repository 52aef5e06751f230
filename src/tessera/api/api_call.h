// One Bot API call as the client saw it: the result or the error, and what
// the retry policy needs to know about it.
#pragma once

#include <cstdint>
#include <optional>

#include "tessera/api/json.h"
#include "tessera/send/retry.h"
#include "utils/error.h"

namespace tessera::detail {

struct ApiCall {
  JsonMap result;
  utils::Status err;
  std::optional<int64_t> retryAfter;  // parameters.retry_after of an ok:false answer
  int64_t errorCode = 0;              // error_code of an ok:false answer
  std::string description;            // description of an ok:false answer
  bool transportFailed = false;       // no answer at all
  bool bodySent = false;              // with transportFailed: the request went out first

  AttemptResult Attempt() const {
    AttemptResult a;
    a.ok = !err;
    a.errorCode = errorCode;
    a.retryAfter = retryAfter;
    a.transportFailed = transportFailed;
    a.bodySent = bodySent;
    a.description = description;
    return a;
  }
};

}  // namespace tessera::detail
