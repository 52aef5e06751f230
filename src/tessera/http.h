// The HTTP transport seam of the Bot API client. The curl implementation is the
// only code that knows libcurl.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "utils/error.h"

namespace tessera {

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // POSTs body and reads the whole answer. No overall time-out; a transfer is
  // given up when connecting takes too long, when nothing arrives for too long,
  // or when *abort becomes true (abort may be null).
  virtual utils::Result<HttpResponse> Post(const std::string& url, const std::string& contentType,
                                           const std::string& body, const std::atomic<bool>* abort) = 0;
};

// One client for the whole process: reused connections, shared DNS and TLS
// sessions, safe for concurrent calls.
std::shared_ptr<HttpTransport> NewCurlTransport();

}  // namespace tessera
