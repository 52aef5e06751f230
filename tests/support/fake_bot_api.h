// A fake Telegram Bot API on 127.0.0.1 for tests, benchmarks and the local
// simulator: real long polling of getUpdates (honouring offset, limit and
// timeout), plausible answers to sendMessage, sendPhoto and getMe, a record of
// every request, scripted failures, and a judge that refuses the replies the
// Bot API would refuse (Markdown it cannot parse, empty or overlong texts).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

inline constexpr const char* kTestToken = "123456:TEST-token_secret";

// One request as the fake received it.
struct Request {
  std::string method;   // "getUpdates", "sendMessage", ...
  nlohmann::json body;  // the parsed JSON body (null when it did not parse)
  std::string raw;      // the body as sent
  std::chrono::steady_clock::time_point time;
};

// One sendMessage or sendPhoto as the judge saw it.
struct Reply {
  std::string method;  // "sendMessage" or "sendPhoto"
  int64_t chatId = 0;
  std::string text;                    // the text or caption as sent
  std::string photo;                   // sendPhoto: the file id
  std::string parseMode;               // as sent, "" for none
  std::string plain;                   // accepted: the text as a chat shows it
  std::string terminal;                // accepted: the same with bold/italic as ECMA-48 sequences
  std::optional<std::string> refusal;  // refused: the Bot API's description
};

// The Bot API's limits on sending, as the fake enforces them with token
// buckets: over a limit, sendMessage/sendPhoto get 429 with retry_after.
// A rate of 0 or less is no limit.
struct SendLimits {
  double chatPerSecond = 0;    // to one chat
  double groupPerMinute = 0;   // to one group (negative chat id)
  double globalPerSecond = 0;  // in all
  double burst = 3;            // let through at once by each bucket
  // Extra allowance for arrival jitter: each bucket holds rate x tolerance more.
  std::chrono::milliseconds tolerance{0};
  // The Bot API's published limits (1/s per chat, 20/min per group, 30/s in all).
  static SendLimits Telegram();
};

// The most accepted sends the fake saw inside any window of the given length.
struct RatesSeen {
  size_t perChat = 0;   // to one chat
  size_t perGroup = 0;  // to one group
  size_t global = 0;    // in all
};

class FakeBotApi {
 public:
  struct Options {
    std::string token = kTestToken;
    // Serve /bot<any token>/ (the simulator); otherwise another token gets 401.
    bool anyToken = false;
    int port = 0;  // 0: a free port
    // Refuse sendMessage/sendPhoto the way the Bot API would (400, its wording).
    bool judgeReplies = true;
    // Refuse replies to a chat no pushed update came from ("chat not found").
    bool knownChatsOnly = false;
    // A newer getUpdates ends the one held before it with 409, as the Bot API does.
    bool conflictOnNewPoll = false;
    // Keep at most this many requests for Requests() (the oldest go first); 0: all.
    size_t recordLimit = 0;
    // Limits on sending; none by default.
    SendLimits sendLimits;
    // Every error answer repeats the request's path, token and all, as a
    // proxy or a local Bot API server in front may: ok:false descriptions
    // end in ": /bot<token>/<method>", other bodies in " /bot<token>/<method>".
    bool echoPath = false;
  };
  // What the local simulator serves: any token, the given port, the judge,
  // known chats only, superseded polls refused, a bounded record.
  static Options SimulatorOptions(int port);

  explicit FakeBotApi(std::string token = kTestToken);
  // Throws std::runtime_error when it cannot listen (a test fixture's failure).
  explicit FakeBotApi(Options options);
  ~FakeBotApi();
  FakeBotApi(const FakeBotApi&) = delete;
  FakeBotApi& operator=(const FakeBotApi&) = delete;

  // "http://127.0.0.1:PORT": the value for TG_API_URL.
  std::string BaseURL() const;
  int Port() const { return port_; }
  const std::string& Token() const { return options_.token; }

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
                                     int64_t fromId = 1001, const std::string& firstName = "Тест", int64_t chatId = 0);
  int64_t PushText(const std::string& text, int64_t fromId = 1001, const std::string& firstName = "Тест",
                   int64_t chatId = 0);
  int64_t PushPhoto(const std::string& caption, const std::vector<std::string>& fileIds, int64_t fromId = 1001,
                    const std::string& firstName = "Тест", int64_t chatId = 0);
  // Queues one update served exactly as the given JSON text, which holds
  // "update_id": id (for answers that do not parse, such as a lone \ud800).
  void PushRawUpdate(int64_t id, const std::string& rawJson);
  // Waits until every update pushed so far has been returned by getUpdates
  // at least once; true when it has.
  bool WaitDelivered(std::chrono::milliseconds timeout) const;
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
  // Reads the whole request, then closes the connection without an answer:
  // the call may have been carried out, the client cannot know.
  void DropNext(const std::string& method, int n);

  // --- The send side: limits and what they saw ---
  // 429 answers given because a limit was exceeded (scripted ones not counted).
  size_t RateLimited() const;
  // The highest counts of accepted sends inside any window of this length.
  RatesSeen MaxRates(std::chrono::milliseconds window) const;
  // Accepted sendMessage/sendPhoto texts of one chat, in arrival order.
  std::vector<std::string> AcceptedTexts(int64_t chatId) const;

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

  // One call as the HTTP handler runs it (scripts, judge, record and all),
  // without a socket: the HTTP status and the parsed answer.
  std::pair<int, nlohmann::json> Call(const std::string& method, const nlohmann::json& params);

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
  // Called (without the fake's lock held) for every sendMessage and sendPhoto
  // answered normally, accepted or refused, once the judge has looked at it.
  using ReplyListener = std::function<void(const Reply& reply)>;
  void SetReplyListener(ReplyListener listener);
  // Called (without the fake's lock held) for every send a limit refused with
  // 429, with the retry_after it gave.
  using RateLimitListener = std::function<void(const std::string& method, int64_t chatId, int64_t retryAfter)>;
  void SetRateLimitListener(RateLimitListener listener);
  // Connections accepted so far (the client's connection reuse shows here).
  size_t ConnectionsAccepted() const;

  // --- Webhook (fake_bot_api_webhook.cpp) ---
  // setWebhook, deleteWebhook and getWebhookInfo keep one webhook the way the
  // Bot API does; while it is set, getUpdates is refused with 409.
  struct Webhook {
    std::string url;  // empty: none set
    std::string secretToken;
    nlohmann::json allowedUpdates;  // as sent, null when not sent
    int maxConnections = 40;
  };
  Webhook CurrentWebhook() const;

 private:
  struct Script {
    int httpStatus = 200;
    std::string body;  // empty: the normal answer
    std::chrono::milliseconds delay{0};
    bool drop = false;  // close the connection instead of answering
  };
  // The token buckets of SendLimits: tokens and the time they were counted.
  struct Bucket {
    double tokens = -1;  // -1: not yet used (full)
    std::chrono::steady_clock::time_point last{};
  };
  // With the lock held: the 429 body when a limit refuses a send to chat now, else empty.
  std::string CheckSendLimits(int64_t chatId, std::chrono::steady_clock::time_point now);
  void RecordAccepted(int64_t chatId, const std::string& text, std::chrono::steady_clock::time_point now);

  void Listen();
  void AcceptLoop();
  void ServeConnection(int fd);
  // The HTTP status and the body of the answer to one request.
  std::pair<int, std::string> Handle(const std::string& path, const std::string& body);
  // Handle's answer, with the path repeated in an error when echoPath is on.
  std::pair<int, std::string> Answer(const std::string& path, const std::string& body);
  std::pair<int, std::string> AnswerGetUpdates(const nlohmann::json& params, std::unique_lock<std::mutex>& lock);
  // Called with the lock held; drops it around the reply listener.
  std::pair<int, std::string> AnswerSend(const std::string& method, const nlohmann::json& params,
                                         std::unique_lock<std::mutex>& lock);
  void AddScript(const std::string& method, int n, const Script& script);
  // Called with the lock held.
  std::pair<int, std::string> AnswerWebhook(const std::string& method, const nlohmann::json& params);
  // setMyCommands, checked as the Bot API checks a command menu.
  static std::pair<int, std::string> AnswerSetMyCommands(const nlohmann::json& params);
  // The getUpdates answer for the batch, with raw updates as they were pushed. Lock held.
  std::string BatchBody(const nlohmann::json& batch) const;

  const Options options_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a request arrived, updates were pushed, polls released, stopping
  // What a held getUpdates waits for: updates pushed, polls released, a newer poll, stopping.
  // Apart from changed_, so that the stream of other requests does not wake it each time.
  std::condition_variable pollChanged_;
  bool stopping_ = false;
  uint64_t releaseGeneration_ = 0;
  std::deque<nlohmann::json> updates_;  // unconfirmed, in update_id order
  int64_t nextUpdateId_ = 1;
  int64_t nextMessageId_ = 1;
  int64_t highestOffset_ = 0;
  uint64_t pollGeneration_ = 0;                // counts getUpdates calls, for conflictOnNewPoll
  std::set<int64_t> chats_;                    // chats pushed updates came from
  std::map<int64_t, std::string> rawUpdates_;  // update_id -> JSON text served as is
  std::deque<Request> requests_;
  std::map<std::string, std::deque<Script>> scripts_;
  std::list<int> connections_;  // open sockets, closed at Stop
  std::vector<std::thread> connThreads_;
  std::vector<std::pair<int64_t, std::chrono::steady_clock::time_point>> served_;  // guarded by mu_
  int64_t lastServedId_ = 0;                                                       // guarded by mu_
  RequestListener listener_;                                                       // guarded by mu_
  ReplyListener replyListener_;                                                    // guarded by mu_
  RateLimitListener rateLimitListener_;                                            // guarded by mu_
  bool keepRecords_ = true;                                                        // guarded by mu_
  size_t accepted_ = 0;                                                            // guarded by mu_
  std::map<int64_t, Bucket> chatBuckets_, groupBuckets_;                           // guarded by mu_
  Bucket globalBucket_;                                                            // guarded by mu_
  size_t rateLimited_ = 0;                                                         // guarded by mu_
  // Accepted sends: arrival times per chat and in all, texts per chat.
  std::map<int64_t, std::vector<std::chrono::steady_clock::time_point>> sentTimes_;  // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> allSentTimes_;                  // guarded by mu_
  std::map<int64_t, std::vector<std::string>> sentTexts_;                            // guarded by mu_
  std::vector<std::thread::id> finishedThreads_;  // connection threads that ended; guarded by mu_
  Webhook webhook_;                               // guarded by mu_
};

}  // namespace testsupport
