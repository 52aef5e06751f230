// One POST on a libcurl easy handle: the options every transfer of the
// transport sets, and what came of it. The blocking client and the event loop
// both run their transfers through it.
#pragma once

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "tessera/http.h"

namespace tessera::curl_detail {

// Initialises libcurl once for the process.
void InitOnce();

// The request body handed out through libcurl's read callback. No seek
// callback is given, so once libcurl has read the body it cannot rewind it:
// its silent re-send of a request on a fresh connection (after a reused one
// died without an answer) then fails instead of delivering the call twice.
struct BodyReader {
  const std::string* body = nullptr;
  size_t offset = 0;
  bool read = false;  // some of the body was handed to libcurl
};

// Everything a transfer points into while it runs: it must outlive the
// transfer, and stay where it is.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  std::string url;
  std::string contentType;
  std::string body;
  const std::atomic<bool>* abort = nullptr;
  Resend resend = Resend::kAllowed;

  std::string typeHeader;
  curl_slist* headers = nullptr;
  BodyReader reader;
  HttpResponse response;
  std::array<char, CURL_ERROR_SIZE> errorText{};
};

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
