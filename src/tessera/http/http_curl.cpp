// libcurl behind the HTTP transport seam.
#include <curl/curl.h>

#include <array>
#include <mutex>

#include "tessera/http/http.h"
#include "tessera/http/http_curl_transfer.h"

namespace tessera {
namespace {

// Runs each POST to its end on the calling thread, with a curl handle borrowed from an idle pool
// and attached to one share object. `idleMu_` is held only while a handle is taken or given back,
// not during the transfer, so concurrent calls proceed side by side on separate handles. The share
// object calls Lock and Unlock around its own data.
class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    curl_detail::InitOnce();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
    // Handed to the lock callbacks as `user`, so this object must stay at its address while the
    // share exists.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }

  ~CurlTransport() override {
    // The handles use the share: they go first.
    {
      std::lock_guard lock(idleMu_);
      idle_.Clear();
    }
    curl_share_cleanup(share_);
  }

  utils::Result<HttpResponse> Post(const std::string& url, const std::string& contentType, const std::string& body,
                                   const std::atomic<bool>* abort, Resend resend,
                                   std::chrono::milliseconds timeout) override {
    CURL* h = Take();
    if (h == nullptr) return {{}, utils::Error("http: cannot create a client handle")};
    curl_detail::Transfer t;
    t.url = url;
    t.contentType = contentType;
    t.body = body;
    t.abort = abort;
    t.resend = resend;
    t.timeout = timeout;
    curl_detail::SetUp(h, t);
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    const CURLcode code = curl_easy_perform(h);
    // Must run while `t` is alive, since it clears the handle's pointers into it.
    auto result = curl_detail::Outcome(h, code, t);
    // Only a handle whose transfer succeeded goes back to the pool.
    if (result.err) {
      curl_detail::Discard(h);
    } else {
      Give(h);
    }
    return result;
  }

 private:
  CURL* Take() {
    std::lock_guard lock(idleMu_);
    return idle_.Take();
  }

  void Give(CURL* h) {
    std::lock_guard lock(idleMu_);
    idle_.Give(h);
  }

  // The access kind is ignored: shared and exclusive requests both take the mutex exclusively.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->shareMu_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->shareMu_[Slot(data)].unlock();
  }
  static size_t Slot(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    // Lock and Unlock map through here alike, so a kind past the array locks and unlocks the same
    // slot 0.
    return i < kShareSlots ? i : 0;
  }

  static constexpr size_t kShareSlots = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kShareSlots> shareMu_;  // one per kind of shared data
  std::mutex idleMu_;
  curl_detail::IdleHandles idle_;  // guarded by idleMu_
};

}  // namespace

std::shared_ptr<HttpTransport> NewCurlTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace tessera
