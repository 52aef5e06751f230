// A fake Telegram Bot API on 127.0.0.1 for tests: real long polling of
// getUpdates (honouring offset and timeout), plausible answers to sendMessage,
// sendPhoto and getMe, a record of every request, and scripted failures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

inline constexpr const char* kTestToken = "123456:TEST-token_secret";

// One request as the fake received it.
struct Request {
  std::string method;    // "getUpdates", "sendMessage", ...
  nlohmann::json body;   // the parsed JSON body (null when it did not parse)
  std::string raw;       // the body as sent
  std::chrono::steady_clock::time_point time;
};

class FakeBotApi {
 public:
  explicit FakeBotApi(std::string token = kTestToken);
  ~FakeBotApi();
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  // "http://127.0.0.1:PORT": the value for TG_API_URL.
  std::string BaseURL() const;
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }

  // --- Updates waiting for getUpdates ---
  // Queues one update; gives it the next update_id when it has none. Returns its id.
  int64_t PushUpdate(nlohmann::json update);
  // Queues several updates at once, so that one poll receives them together.
  std::vector<int64_t> PushUpdates(std::vector<nlohmann::json> updates);
  // A message object (message_id, from, chat, date, text).
  static nlohmann::json TextMessage(const std::string& text, int64_t fromId = 1001,
                                    const std::string& firstName = "Тест", int64_t chatId = 0);
  // A photo message object: the sizes given by fileIds, the caption, no text.
  static nlohmann::json PhotoMessage(const std::string& caption, const std::vector<std::string>& fileIds,
                                     int64_t fromId = 1001, const std::string& firstName = "Тест",
                                     int64_t chatId = 0);
  int64_t PushText(const std::string& text, int64_t fromId = 1001, const std::string& firstName = "Тест",
                   int64_t chatId = 0);
  int64_t PushPhoto(const std::string& caption, const std::vector<std::string>& fileIds, int64_t fromId = 1001,
                    const std::string& firstName = "Тест", int64_t chatId = 0);
  // The next update_id PushUpdate would assign.
  int64_t NextUpdateId() const;
  // Updates not yet confirmed by a getUpdates offset beyond them.
  std::vector<nlohmann::json> Unconfirmed() const;

  // --- Scripted answers for the next n calls of a method ---
  void FailNext(const std::string& method, int n, int code, const std::string& description);
  void RateLimitNext(const std::string& method, int n, int retryAfterSeconds);
  // Answers with this body as it stands (for example one that is no envelope).
  void RawNext(const std::string& method, int n, const std::string& body, int httpStatus = 200);
  // Answers normally, but only after the delay.
  void SlowNext(const std::string& method, int n, std::chrono::milliseconds delay);

  // --- What arrived ---
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& method) const;
  size_t RequestCount(const std::string& method) const;
  // Waits until at least n requests of method have arrived.
  bool WaitForRequests(const std::string& method, size_t n, std::chrono::milliseconds timeout);
  // The highest offset any getUpdates asked for (0 before the first).
  int64_t HighestOffset() const;
  // Waits until a getUpdates asked for an offset beyond id: the poller queued it.
  bool WaitForOffsetBeyond(int64_t id, std::chrono::milliseconds timeout);
  // Answers every held getUpdates at once (with what is waiting, maybe nothing).
  void ReleasePolls();

  // Stops serving: held polls are answered, connections closed. Also done by the destructor.
  void Stop();

  // --- For load runs (benchmarks) ---
  // update_id -> the time getUpdates first returned it, in serving order.
  std::vector<std::pair<int64_t, std::chrono::steady_clock::time_point>> ServedTimes() const;
  // Called (without the fake's lock held) for every request with its method,
  // its chat_id (0 when absent) and its arrival time. With keepRecords false
  // nothing is kept for Requests(), so memory stays flat however many arrive.
  using RequestListener =
      std::function<void(const std::string& method, int64_t chatId, std::chrono::steady_clock::time_point time)>;
  void SetRequestListener(RequestListener listener, bool keepRecords);
  // Connections accepted so far (the client's connection reuse shows here).
  size_t ConnectionsAccepted() const;

 private:
  struct Script {
    int httpStatus = 200;
    std::string body;  // empty: the normal answer
    std::chrono::milliseconds delay{0};
  };

  void AcceptLoop();
  void ServeConnection(int fd);
  // The HTTP status and the body of the answer to one request.
  std::pair<int, std::string> Handle(const std::string& path, const std::string& body);
  std::string AnswerGetUpdates(const nlohmann::json& params, std::unique_lock<std::mutex>& lock);
  std::string AnswerSend(const std::string& method, const nlohmann::json& params);
  void AddScript(const std::string& method, int n, const Script& script);

  const std::string token_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // a request arrived, updates were pushed, polls released, stopping
  bool stopping_ = false;
  uint64_t releaseGeneration_ = 0;
  std::deque<nlohmann::json> updates_;  // unconfirmed, in update_id order
  int64_t nextUpdateId_ = 1;
  int64_t nextMessageId_ = 1;
  int64_t highestOffset_ = 0;
  std::vector<Request> requests_;
  std::map<std::string, std::deque<Script>> scripts_;
  std::list<int> connections_;          // open sockets, closed at Stop
  std::vector<std::thread> connThreads_;
  std::vector<std::pair<int64_t, std::chrono::steady_clock::time_point>> served_;  // guarded by mu_
  int64_t lastServedId_ = 0;                                                        // guarded by mu_
  RequestListener listener_;  // guarded by mu_
  bool keepRecords_ = true;   // guarded by mu_
  size_t accepted_ = 0;                         // guarded by mu_
  std::vector<std::thread::id> finishedThreads_;  // connection threads that ended; guarded by mu_
};

}  // namespace testsupport
