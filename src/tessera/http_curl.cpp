// libcurl behind the HTTP transport seam.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "tessera/http.h"

namespace tessera {
namespace {

// Connection settings: no overall time-out (getUpdates is held by the Bot API),
// but a bounded connect and a stall limit, so a dead connection is given up.
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kStallBytesPerSecond = 1;
constexpr long kStallSeconds = 90;
// Idle easy handles kept for reuse.
constexpr size_t kMaxIdleHandles = 64;
// Connections kept alive in the shared cache: at least one per executor worker
// and the poller, or replies open a fresh connection each time.
constexpr long kMaxCachedConnections = 128;

std::once_flag curlInitOnce;

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The request body handed out through libcurl's read callback. No seek
// callback is given, so once libcurl has read the body it cannot rewind it:
// its silent re-send of a request on a fresh connection (after a reused one
// died without an answer) then fails instead of delivering the call twice.
struct BodyReader {
  const std::string* body = nullptr;
  size_t offset = 0;
  bool read = false;  // some of the body was handed to libcurl
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<BodyReader*>(user);
  const size_t room = size * count;
  const size_t left = reader->body->size() - reader->offset;
  const size_t n = std::min(room, left);
  std::memcpy(buffer, reader->body->data() + reader->offset, n);
  reader->offset += n;
  reader->read = true;
  return n;
}

int CheckAbort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  return (abort != nullptr && abort->load()) ? 1 : 0;
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }

  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  utils::Result<HttpResponse> Post(const std::string& url, const std::string& contentType, const std::string& body,
                                   const std::atomic<bool>* abort, Resend resend) override {
    CURL* h = Take();
    if (h == nullptr) return {{}, utils::Error("http: cannot create a client handle")};
    HttpResponse response;
    std::array<char, CURL_ERROR_SIZE> errorText{};
    std::string typeHeader = "Content-Type: " + contentType;
    curl_slist* headers = curl_slist_append(nullptr, typeHeader.c_str());
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    BodyReader reader{&body};
    if (resend == Resend::kNever) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
      curl_easy_setopt(h, CURLOPT_READDATA, &reader);
    } else {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
      curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CheckAbort);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, abort);
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxCachedConnections);

    CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t uploaded = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    response.bodySent = resend == Resend::kNever ? reader.read : (uploaded > 0 || response.status != 0);
    // The handle must not keep pointers into this call's locals.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_slist_free_all(headers);

    if (code != CURLE_OK) {
      std::string message = errorText[0] != '\0' ? std::string(errorText.data()) : curl_easy_strerror(code);
      curl_easy_cleanup(h);
      HttpResponse failed;
      failed.bodySent = response.bodySent;
      return {std::move(failed), utils::Error("http: " + message)};
    }
    Give(h);
    return {std::move(response), utils::Ok()};
  }

 private:
  CURL* Take() {
    {
      std::lock_guard lock(idleMu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* h) {
    std::lock_guard lock(idleMu_);
    if (idle_.size() >= kMaxIdleHandles) {
      curl_easy_cleanup(h);
      return;
    }
    idle_.push_back(h);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->shareMu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->shareMu_[Slot(data)].unlock();
  }
  static size_t Slot(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kShareSlots ? i : 0;
  }

  static constexpr size_t kShareSlots = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kShareSlots> shareMu_;  // one per kind of shared data
  std::mutex idleMu_;
  std::vector<CURL*> idle_;  // guarded by idleMu_
};

}  // namespace

std::shared_ptr<HttpTransport> NewCurlTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace tessera
