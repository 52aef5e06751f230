// libcurl's multi interface behind the HTTP event loop seam.
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tessera/http/http.h"
#include "tessera/http/http_curl_transfer.h"

namespace tessera {
namespace {

class CurlLoop final : public HttpLoop {
 public:
  CurlLoop() {
    curl_detail::InitOnce();
    multi_ = curl_multi_init();
    if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, curl_detail::kMaxCachedConnections);
  }

  ~CurlLoop() override {
    AbortAll();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  void Start(HttpRequest request, const std::atomic<bool>* abort, Done done) override {
    CURL* h = multi_ == nullptr ? nullptr : idle_.Take();
    if (h == nullptr) {
      done({{}, utils::Error("http: cannot create a client handle")});
      return;
    }
    // A finished transfer's node and record, when one is spare.
    Running::node_type node;
    if (!spare_.empty()) {
      node = std::move(spare_.back());
      spare_.pop_back();
    }
    std::unique_ptr<Pending> pending = node.empty() ? std::make_unique<Pending>() : std::move(node.mapped());
    curl_detail::Transfer& t = pending->transfer;
    t.url = std::move(request.url);
    t.contentType = std::move(request.contentType);
    t.body = std::move(request.body);
    t.abort = abort;
    t.resend = request.resend;
    pending->done = std::move(done);
    curl_detail::SetUp(h, t);
    if (const CURLMcode mc = curl_multi_add_handle(multi_, h); mc != CURLM_OK) {
      (void)curl_detail::Outcome(h, CURLE_FAILED_INIT, t);  // clears the handle's pointers into t
      curl_detail::Discard(h);
      pending->done({{}, utils::Error(std::string("http: ") + curl_multi_strerror(mc))});
      return;
    }
    if (node.empty()) {
      running_.emplace(h, std::move(pending));
    } else {
      node.key() = h;
      node.mapped() = std::move(pending);
      running_.insert(std::move(node));
    }
  }

  void Run(std::chrono::milliseconds timeout) override {
    if (multi_ == nullptr) return;
    int events = 0;
    // Returns early on socket activity or a wakeup. A negative timeout is raised to 0, so -5 polls
    // without waiting.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<int64_t>(0, timeout.count())), &events);
    int still = 0;
    curl_multi_perform(multi_, &still);
    int left = 0;
    // A message is no longer valid once its handle is removed from the multi handle, so Finish
    // gets the handle and the result by value.
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) Finish(m->easy_handle, m->data.result);
    }
  }

  void Wake() override {
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }

  void AbortAll() override {
    // Finish erases from running_ and a done callback may add to it, so the handles are copied
    // before the first one is ended.
    std::vector<CURL*> handles;
    handles.reserve(running_.size());
    for (const auto& [h, unused] : running_) handles.push_back(h);
    for (CURL* h : handles) Finish(h, CURLE_ABORTED_BY_CALLBACK);
  }

  size_t InFlight() const override { return running_.size(); }

 private:
  struct Pending {
    curl_detail::Transfer transfer;
    Done done;
  };

  void Finish(CURL* h, CURLcode code) {
    auto node = running_.extract(h);
    if (node.empty()) return;
    curl_multi_remove_handle(multi_, h);
    Pending& p = *node.mapped();
    auto result = curl_detail::Outcome(h, code, p.transfer);
    if (result.err) {
      curl_detail::Discard(h);
    } else {
      idle_.Give(h);
    }
    Done done = std::move(p.done);
    // Kept for the next transfer, cleared as a new one would be (before done
    // is told, which may start one).
    if (spare_.size() < kMaxSpare) {
      p.done = nullptr;
      p.transfer.Reset();
      spare_.push_back(std::move(node));
    }
    done(std::move(result));
  }

  using Running = std::unordered_map<CURL*, std::unique_ptr<Pending>>;
  // Spare nodes at most: as many as calls in flight at once, commonly.
  static constexpr size_t kMaxSpare = 64;

  CURLM* multi_ = nullptr;
  // The loop's own thread alone touches these.
  Running running_;
  std::vector<Running::node_type> spare_;  // finished transfers' nodes, for reuse
  curl_detail::IdleHandles idle_;
};

}  // namespace

std::unique_ptr<HttpLoop> NewCurlLoop() { return std::make_unique<CurlLoop>(); }

}  // namespace tessera
