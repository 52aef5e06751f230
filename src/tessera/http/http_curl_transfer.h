// One POST on a libcurl easy handle: the options every transfer of the
// transport sets, and what came of it. The blocking client and the event loop
// both run their transfers through it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tessera/http/http.h"

namespace tessera::curl_detail {

// Initialises libcurl once for the process.
void InitOnce();

// How often libcurl was about to send the request (its pre-request
// callback). libcurl silently sends a request again on a fresh connection when
// a reused one died without an answer; for a call that must not arrive twice
// the second time is refused, so the transfer fails instead.
struct SendGuard {
  int attempts = 0;
  bool once = false;  // refuse a second attempt
};

// Everything a transfer points into while it runs: it must outlive the
// transfer, and stay where it is.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();
  // Back to a new transfer's state (for reuse once finished).
  void Reset();

  std::string url;
  std::string contentType;
  std::string body;
  const std::atomic<bool>* abort = nullptr;
  Resend resend = Resend::kAllowed;
  std::chrono::milliseconds timeout{0};  // zero: none

  CURL* handle = nullptr;  // the handle the transfer runs on, while it runs
  // A request header list of the transfer's own, for a content type other
  // than JSON's (whose list is built once and shared).
  std::string typeHeader;
  curl_slist* headers = nullptr;
  SendGuard guard;
  bool tooLong = false;  // the answer passed the most that is read
  HttpResponse response;
  std::array<char, CURL_ERROR_SIZE> errorText{};
};

// A new easy handle with the transport's own state attached; null when
// libcurl cannot make one. Every handle so made ends in Discard.
CURL* NewHandle();
// Cleans the handle up, and its state.
void Discard(CURL* h);

// Connections kept alive: at least one per call in flight at once, or
// replies open a fresh connection each time.
inline constexpr long kMaxCachedConnections = 128;

// Idle easy handles kept for reuse, at most 64; not safe for concurrent use.
class IdleHandles {
 public:
  IdleHandles() = default;
  IdleHandles(const IdleHandles&) = delete;
  IdleHandles& operator=(const IdleHandles&) = delete;
  ~IdleHandles();
  // An idle handle, or a new one; null when libcurl cannot make one.
  CURL* Take();
  void Give(CURL* h);
  // Cleans every idle handle up.
  void Clear();

 private:
  std::vector<CURL*> idle_;
};

// Sets every option of the POST described by t on h.
void SetUp(CURL* h, Transfer& t);
// What came of a finished transfer (code is libcurl's result). Leaves h with
// no pointers into t, ready for reuse when the result is no error.
utils::Result<HttpResponse> Outcome(CURL* h, CURLcode code, Transfer& t);

}  // namespace tessera::curl_detail
