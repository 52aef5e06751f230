/*
 * Sends JSON updates as HTTP POSTs to a set of target instances from a pool of sender threads and
 * keeps resending each one until it is answered with status 200. Post() queues an update and
 * records its id as pending; a sender takes it from the queue, posts it without holding the lock,
 * then either clears the id or queues the item again. The queue, pending ids, counters and stop
 * flag share one mutex, and one condition variable signals their changes.
 */
#include "tests/support/fake_webhook_poster.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace testsupport {

FakeWebhookPoster::FakeWebhookPoster(Options options) : options_(std::move(options)) {
  // A maxConnections of 0 still starts one sender, since otherwise nothing would drain the queue.
  for (size_t i = 0; i < std::max<size_t>(options_.maxConnections, 1); ++i) senders_.emplace_back([this] { Send(); });
}

FakeWebhookPoster::~FakeWebhookPoster() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A sender in the middle of a request finishes it before it sees the flag, so joining can take
  // as long as that request; updates still queued are dropped.
  for (auto& t : senders_) t.join();
}

int64_t FakeWebhookPoster::Post(nlohmann::json update) {
  std::lock_guard lock(mu_);
  int64_t id = 0;
  if (update.contains("update_id") && update["update_id"].is_number_integer()) {
    id = update["update_id"].get<int64_t>();
    // Keeps generated ids above supplied ones: after an update with id 50, the next one without an
    // id gets at least 51.
    nextId_ = std::max(nextId_, id + 1);
  } else {
    id = nextId_++;
    update["update_id"] = id;
  }
  pending_.insert(id);
  queue_.push_back(Item{std::move(update), id, std::chrono::steady_clock::now(), false});
  changed_.notify_one();
  return id;
}

int64_t FakeWebhookPoster::PostText(const std::string& text, int64_t fromId, const std::string& firstName) {
  static std::atomic<int64_t> messageId{1};
  const nlohmann::json from = {{"id", fromId}, {"is_bot", false}, {"first_name", firstName}};
  const nlohmann::json chat = {{"id", fromId}, {"type", "private"}, {"first_name", firstName}};
  return Post({{"message",
                {{"message_id", messageId++}, {"from", from}, {"chat", chat}, {"date", 1700000000}, {"text", text}}}});
}

bool FakeWebhookPoster::WaitDelivered(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Pending covers queued, in-flight and waiting-to-retry updates, so an empty queue alone does
  // not end the wait.
  return changed_.wait_for(lock, timeout, [&] { return pending_.empty(); });
}

std::vector<int64_t> FakeWebhookPoster::Undelivered() const {
  std::lock_guard lock(mu_);
  return {pending_.begin(), pending_.end()};
}

FakeWebhookPoster::Stats FakeWebhookPoster::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void FakeWebhookPoster::Send() {
  // One kept-alive connection per instance for this sender, made on first use.
  std::vector<std::unique_ptr<httplib::Client>> clients(options_.targets.size());
  const httplib::Headers headers = {{"X-Telegram-Bot-Api-Secret-Token", options_.secret}};
  for (;;) {
    Item item;
    size_t target = 0;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (stopping_) return;
        if (!queue_.empty()) {
          // A copy: another sender may take the front item while this one waits.
          const auto notBefore = queue_.front().notBefore;
          // Only the front item is checked, so a retry that is not yet due holds back the items
          // behind it.
          if (notBefore <= std::chrono::steady_clock::now()) break;
          changed_.wait_until(lock, notBefore);
          continue;
        }
        changed_.wait(lock);
      }
      item = std::move(queue_.front());
      queue_.pop_front();
      // Round robin over all sends, resends included: with two targets the sequence is 0, 1, 0, so
      // a retry may reach another instance.
      target = nextTarget_++ % options_.targets.size();
      ++stats_.posts;
      if (item.resent) ++stats_.resends;
    }
    auto& client = clients[target];
    if (!client) {
      client = std::make_unique<httplib::Client>(options_.targets[target].host, options_.targets[target].port);
      client->set_connection_timeout(std::chrono::seconds(2));
      client->set_read_timeout(options_.postTimeout);
      client->set_keep_alive(true);
      client->set_tcp_nodelay(true);
    }
    auto res = client->Post(options_.path.c_str(), headers, item.update.dump(), "application/json");
    // Status 0 stands for a request that got no HTTP response, such as a timeout.
    const int status = res ? res->status : 0;
    if (!res) client.reset();  // a broken connection is not reused
    std::lock_guard lock(mu_);
    ++stats_.statuses[status];
    if (status == 200) {
      ++stats_.delivered[target];
      pending_.erase(item.id);
      changed_.notify_all();
      continue;
    }
    item.resent = true;
    item.notBefore = std::chrono::steady_clock::now() + options_.retryDelay;
    queue_.push_back(std::move(item));
    changed_.notify_one();
  }
}

}  // namespace testsupport
