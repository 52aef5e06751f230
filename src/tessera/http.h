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
  // Whether the request body was handed to the connection. Also filled when
  // Post fails: a failed call whose body was never sent cannot have reached
  // the server, so it may be sent again; one whose body went out may have.
  bool bodySent = false;
};

// How a POST may be repeated by the transport itself.
enum class Resend {
  // The call may be repeated (getMe, getUpdates, set* calls): the transport
  // may re-send it on a fresh connection when a reused one turns out dead.
  kAllowed,
  // The call must not arrive twice (sendMessage, sendPhoto): once its body
  // went out, the transport never sends it again on its own.
  kNever,
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // POSTs body and reads the whole answer. No overall time-out; a transfer is
  // given up when connecting takes too long, when nothing arrives for too long,
  // or when *abort becomes true (abort may be null). On failure the value
  // still tells whether the body was sent.
  virtual utils::Result<HttpResponse> Post(const std::string& url, const std::string& contentType,
                                           const std::string& body, const std::atomic<bool>* abort, Resend resend) = 0;
};

// One client for the whole process: reused connections, shared DNS and TLS
// sessions, safe for concurrent calls.
std::shared_ptr<HttpTransport> NewCurlTransport();

}  // namespace tessera
