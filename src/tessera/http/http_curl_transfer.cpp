#include "tessera/http/http_curl_transfer.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

namespace tessera::curl_detail {
namespace {

// Connection settings: no overall time-out unless the call sets one (getUpdates
// is held by the Bot API), but a bounded connect and a stall limit, so a dead
// connection is given up.
constexpr long kConnectTimeoutSeconds = 10;
// Works with the next limit: a transfer averaging below 1 byte per second for 90 seconds is ended,
// so a held request that stays silent for 60 seconds survives.
constexpr long kStallBytesPerSecond = 1;
constexpr long kStallSeconds = 90;
constexpr size_t kMaxIdleHandles = 64;

// Room made at once for an answer whose length is announced: at most this much.
constexpr curl_off_t kMaxBodyRoom = 1 << 20;
// The most of an answer that is read: far above any Bot API answer (a full
// getUpdates is a few MB), so that a peer that never stops sending cannot
// fill the memory. A longer one ends the transfer as failed.
constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

std::once_flag curlInitOnce;

// The headers of a JSON POST, the calls' usual kind: built once, read by
// every transfer that sends one (libcurl only reads the list). Kept until the
// process ends, so that a transfer made while it exits still finds it. Null
// when libcurl could not make it (each transfer then builds its own).
curl_slist* SharedJsonHeaders() {
  static curl_slist* const headers = [] {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    if (list == nullptr) return list;
    curl_slist* expect = curl_slist_append(list, "Expect:");
    if (expect == nullptr) curl_slist_free_all(list);
    return expect;
  }();
  return headers;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string& body = t.response.body;
  if (body.empty()) {
    // The whole answer's room at once when its length is announced.
    curl_off_t length = -1;
    if (t.handle != nullptr && curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      body.reserve(static_cast<size_t>(std::min(length, kMaxBodyRoom)));
    }
  }
  if (size * count > kMaxAnswerBytes - body.size()) {
    t.tooLong = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  body.append(data, size * count);
  return size * count;
}

// Runs once a connection is ready, just before the request goes out on it. With once set, the
// first call makes attempts 1 and passes; a re-send makes it 2 and is aborted.
int BeforeSending(void* user, char*, char*, int, int) {
  auto* guard = static_cast<SendGuard*>(user);
  ++guard->attempts;
  return guard->once && guard->attempts > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// A nonzero return makes libcurl end the transfer as aborted by callback. A null flag means the
// transfer cannot be cancelled this way.
int CheckAbort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  return (abort != nullptr && abort->load()) ? 1 : 0;
}

// What the transport keeps of a handle across its transfers (its
// CURLOPT_PRIVATE): the URL last set, which libcurl keeps too, so that the
// calls of one method, most of them, do not copy it again.
struct HandleState {
  std::string url;
  CURLU* parsed = nullptr;
  ~HandleState() { curl_url_cleanup(parsed); }
};

HandleState* StateOf(CURL* h) {
  char* state = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_PRIVATE, &state) != CURLE_OK) return nullptr;
  return reinterpret_cast<HandleState*>(state);
}

}  // namespace

CURL* NewHandle() {
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  auto* state = new (std::nothrow) HandleState;
  if (state == nullptr || curl_easy_setopt(h, CURLOPT_PRIVATE, state) != CURLE_OK) {
    delete state;
    curl_easy_cleanup(h);
    return nullptr;
  }
  return h;
}

void Discard(CURL* h) {
  HandleState* state = StateOf(h);
  curl_easy_cleanup(h);
  delete state;
}

// Callers arriving during the first initialisation wait for it to finish.
void InitOnce() {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transfer::~Transfer() { curl_slist_free_all(headers); }

void Transfer::Reset() {
  url.clear();
  contentType.clear();
  body.clear();
  abort = nullptr;
  resend = Resend::kAllowed;
  timeout = std::chrono::milliseconds{0};
  handle = nullptr;
  typeHeader.clear();
  curl_slist_free_all(headers);
  headers = nullptr;
  guard = SendGuard{};
  tooLong = false;
  response = HttpResponse{};
  errorText.fill('\0');
}

IdleHandles::~IdleHandles() { Clear(); }

void IdleHandles::Clear() {
  for (CURL* h : idle_) Discard(h);
  idle_.clear();
}

CURL* IdleHandles::Take() {
  if (idle_.empty()) return NewHandle();
  CURL* h = idle_.back();
  idle_.pop_back();
  return h;
}

void IdleHandles::Give(CURL* h) {
  if (idle_.size() >= kMaxIdleHandles) {
    Discard(h);
    return;
  }
  idle_.push_back(h);
}

void SetUp(CURL* h, Transfer& t) {
  t.handle = h;
  curl_slist* headers = t.contentType == "application/json" ? SharedJsonHeaders() : nullptr;
  if (headers == nullptr) {
    t.typeHeader = "Content-Type: " + t.contentType;
    t.headers = curl_slist_append(nullptr, t.typeHeader.c_str());
    if (curl_slist* more = curl_slist_append(t.headers, "Expect:")) t.headers = more;
    headers = t.headers;
  }

  // The handle keeps the last URL set: set again only when it differs.
  HandleState* state = StateOf(h);
  if (state == nullptr || state->url != t.url) {
    bool set = false;
    if (state != nullptr) {
      if (state->parsed == nullptr) state->parsed = curl_url();
      if (state->parsed != nullptr && curl_url_set(state->parsed, CURLUPART_URL, t.url.c_str(), 0) == CURLUE_OK) {
        set = curl_easy_setopt(h, CURLOPT_CURLU, state->parsed) == CURLE_OK;
      }
    }
    if (!set) {
      curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
      set = curl_easy_setopt(h, CURLOPT_URL, t.url.c_str()) == CURLE_OK;
    }
    if (state != nullptr) {
      if (set) {
        state->url = t.url;
      } else {
        state->url.clear();
      }
    }
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // The body goes out with the headers, in one write.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.data());
  t.guard = SendGuard{0, t.resend == Resend::kNever};
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &BeforeSending);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t.guard);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errorText.data());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Set on every transfer: a reused handle keeps the last one's otherwise.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(0, t.timeout.count())));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CheckAbort);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.abort);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxCachedConnections);
}

utils::Result<HttpResponse> Outcome(CURL* h, CURLcode code, Transfer& t) {
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  // Once libcurl was about to send, the request may have gone out.
  t.response.bodySent = t.guard.attempts > 0 || uploaded > 0 || t.response.status != 0;
  // The handle must not keep pointers into this transfer.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  t.handle = nullptr;

  if (code != CURLE_OK) {
    std::string message = t.tooLong ? "answer longer than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB"
                          : t.errorText[0] != '\0' ? std::string(t.errorText.data())
                                                   : curl_easy_strerror(code);
    HttpResponse failed;
    failed.bodySent = t.response.bodySent;
    return {std::move(failed), utils::Error("http: " + message)};
  }
  return {std::move(t.response), utils::Ok()};
}

}  // namespace tessera::curl_detail
