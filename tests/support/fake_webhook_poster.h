// Telegram's side of webhook mode for tests and benchmarks: posts updates to
// the bot's instances with the secret token header, several at once (up to
// max_connections), spread over the instances the way a load balancer spreads
// them, and sends again every update that got no 200 (an error status, a
// refused or broken connection, no answer in time), until each got its 200.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

class FakeWebhookPoster {
 public:
  struct Target {
    std::string host = "127.0.0.1";
    int port = 0;
  };
  struct Options {
    std::vector<Target> targets;  // the instances, tried in turn
    std::string path;             // the webhook URL's path
    std::string secret;           // sent as X-Telegram-Bot-Api-Secret-Token
    size_t maxConnections = 40;   // posts at once (setWebhook's max_connections)
    // Wait before an update that got no 200 is sent again.
    std::chrono::milliseconds retryDelay{50};
    // A post unanswered for this long counts as failed (Telegram's is about a minute).
    std::chrono::seconds postTimeout{60};
  };

  explicit FakeWebhookPoster(Options options);
  // Stops sending; posts in progress are finished first.
  ~FakeWebhookPoster();
  FakeWebhookPoster(const FakeWebhookPoster&) = delete;
  FakeWebhookPoster& operator=(const FakeWebhookPoster&) = delete;

  // Queues one update; gives it the next update_id when it has none. Returns its id.
  int64_t Post(nlohmann::json update);
  // A text-message update from a player in their private chat.
  int64_t PostText(const std::string& text, int64_t fromId, const std::string& firstName = "Тест");

  // Waits until every queued update has had its 200; true when it has.
  bool WaitDelivered(std::chrono::milliseconds timeout);
  // Ids of the updates still without a 200.
  std::vector<int64_t> Undelivered() const;

  struct Stats {
    size_t posts = 0;                    // attempts, first sends and resends
    size_t resends = 0;                  // attempts after an attempt without 200
    std::map<int, size_t> statuses;      // HTTP status -> count; 0: no answer at all
    std::map<size_t, size_t> delivered;  // target index -> updates answered 200 there
  };
  Stats GetStats() const;

 private:
  struct Item {
    nlohmann::json update;
    int64_t id = 0;
    std::chrono::steady_clock::time_point notBefore;
    bool resent = false;
  };
  void Send();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item> queue_;     // guarded by mu_
  std::set<int64_t> pending_;  // queued or in flight; guarded by mu_
  int64_t nextId_ = 1;         // guarded by mu_
  size_t nextTarget_ = 0;      // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
  Stats stats_;                // guarded by mu_
  std::vector<std::thread> senders_;
};

}  // namespace testsupport
