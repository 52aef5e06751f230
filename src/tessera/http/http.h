// The HTTP transport seam of the Bot API client. The curl implementation is the
// only code that knows libcurl.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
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

// One POST as the transport sends it.
struct HttpRequest {
  std::string url;
  std::string contentType;
  std::string body;
  Resend resend = Resend::kAllowed;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // POSTs body and reads the whole answer. A transfer is given up when
  // connecting takes too long, when nothing arrives for too long, when *abort
  // becomes true (abort may be null), or once `timeout` has passed since it
  // began (zero: no overall time-out, as a long poll needs). On failure the
  // value still tells whether the body was sent.
  virtual utils::Result<HttpResponse> Post(const std::string& url, const std::string& contentType,
                                           const std::string& body, const std::atomic<bool>* abort, Resend resend,
                                           std::chrono::milliseconds timeout) = 0;
};

// One client for the whole process: reused connections, shared DNS and TLS
// sessions, safe for concurrent calls.
std::shared_ptr<HttpTransport> NewCurlTransport();

// Many POSTs in flight on one thread, the loop's: Start, Run and AbortAll are
// called there, and every done callback runs there. Wake may be called from
// any thread. The transfers behave as HttpTransport::Post's do (the same
// limits, the same rule on re-sending, the same errors).
class HttpLoop {
 public:
  using Done = std::function<void(utils::Result<HttpResponse>)>;
  virtual ~HttpLoop() = default;
  // Begins a POST; done is told its outcome, from Run, AbortAll or (when the
  // transfer cannot even begin) at once.
  virtual void Start(HttpRequest request, const std::atomic<bool>* abort, Done done) = 0;
  // Waits at most `timeout` for network events or a Wake, then moves every
  // transfer along and tells the finished ones.
  virtual void Run(std::chrono::milliseconds timeout) = 0;
  // Makes a Run under way, or the next one, return soon.
  virtual void Wake() = 0;
  // Ends every transfer in flight as failed, telling each.
  virtual void AbortAll() = 0;
  virtual size_t InFlight() const = 0;
};

std::unique_ptr<HttpLoop> NewCurlLoop();

}  // namespace tessera
