// The webhook server with a recording stand-in for the bot's Submit: what is
// refused before anything runs, what a bad update gets, and that 200 comes
// only once the update has been handled.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <vector>

#include "support/fake_webhook_poster.h"
#include "tessera/intake/webhook/webhook_server.h"
#include "tessera/ops/logger.h"

namespace {

using namespace std::chrono_literals;

// The refused secrets in the tests differ from this one by a single character: the last one
// changed, one missing or one too many.
constexpr const char* kSecret = "Right-secret_123";
constexpr const char* kPath = "/tg/hook";

// Records each submitted update; answers as told.
class SubmitStandIn {
 public:
  // Refuses the next n submits, as a bot at its in-flight bound does.
  void RefuseNext(int n) {
    std::lock_guard lock(mu_);
    refuseNext_ = n;
  }
  tessera::SubmitUpdate Fn() {
    return [this](tessera::SharedUpdate update, std::function<void()> onFinished) -> utils::Status {
      std::lock_guard lock(mu_);
      if (refuse_) return utils::Error("busy");
      if (refuseNext_ > 0) {
        --refuseNext_;
        return utils::Error("busy");
      }
      ids_.push_back(update->UpdateID);
      if (finishAtOnce_) {
        onFinished();
      } else {
        held_.push_back(std::move(onFinished));
      }
      cv_.notify_all();
      return utils::Ok();
    };
  }
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  void HoldFinish() {
    std::lock_guard lock(mu_);
    finishAtOnce_ = false;
  }
  std::vector<int64_t> Ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  // Waits for the next held update and hands back its onFinished.
  std::function<void()> WaitHeld() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !held_.empty(); })) return nullptr;
    auto f = std::move(held_.front());
    held_.erase(held_.begin());
    return f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool refuse_ = false;
  int refuseNext_ = 0;
  bool finishAtOnce_ = true;
  std::vector<int64_t> ids_;
  std::vector<std::function<void()>> held_;
};

class WebhookServerTest : public testing::Test {
 protected:
  void Start(std::chrono::milliseconds handleWait = tessera::kWebhookHandleWait) {
    tessera::WebhookServerOptions o;
    o.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; Client() reads the real one back through Port().
    o.port = 0;
    o.path = kPath;
    o.secret = kSecret;
    o.threads = 4;
    o.handleWait = handleWait;
    auto [server, err] = tessera::WebhookServer::Start(o, submit_.Fn(), *logger_);
    ASSERT_FALSE(err) << err->Message();
    server_ = std::move(server);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->Port());
    // Longer than the 10 s WaitHeld may take, so a request held open on purpose does not end on
    // the client's side first.
    c.set_read_timeout(20s);
    return c;
  }
  // POSTs body; -1 when no answer came.
  int Post(const std::string& body, const std::optional<std::string>& secret = kSecret,
           const std::string& contentType = "application/json", const std::string& path = kPath) {
    httplib::Headers h;
    // nullopt sends no secret header at all, while "" sends an empty one. The refusal table needs
    // both.
    if (secret) h.emplace("X-Telegram-Bot-Api-Secret-Token", *secret);
    auto res = Client().Post(path.c_str(), h, body, contentType.c_str());
    return res ? res->status : -1;
  }

  // Sends head (a request's headers) on a connection of its own and reads the
  // answer's status; -1 when none came.
  int HeadersOnlyStatus(const std::string& head) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      std::string got;
      char buf[512];
      while (got.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      if (got.rfind("HTTP/1.1 ", 0) == 0 && got.size() >= 12) status = std::stoi(got.substr(9, 3));
    }
    ::close(fd);
    return status;
  }

  std::unique_ptr<tessera::Logger> logger_ = tessera::CreateLogger();
  SubmitStandIn submit_;
  // Declared last and so destroyed first: the server refers to submit_ through Fn() and was given
  // *logger_, so both must still exist while it shuts down.
  std::unique_ptr<tessera::WebhookServer> server_;
};

const std::string kUpdate =
    R"({"update_id":7,"message":{"message_id":1,"date":1,"chat":{"id":5,"type":"private"},"text":"!работать"}})";

TEST_F(WebhookServerTest, RefusesBeforeAnythingRuns) {
  Start();
  const std::string big(tessera::kWebhookMaxBody + 1, ' ');
  struct Case {
    std::string name;
    std::optional<std::string> secret;
    std::string contentType, path, body;
    int status;
  } cases[] = {
      {"no secret", std::nullopt, "application/json", kPath, kUpdate, 401},
      {"empty secret", "", "application/json", kPath, kUpdate, 401},
      {"wrong last character", "Right-secret_124", "application/json", kPath, kUpdate, 401},
      {"a prefix of the secret", "Right-secret_12", "application/json", kPath, kUpdate, 401},
      {"the secret and more", std::string(kSecret) + "4", "application/json", kPath, kUpdate, 401},
      {"another path", kSecret, "application/json", "/other", kUpdate, 404},
      {"the path with a trailing slash", kSecret, "application/json", std::string(kPath) + "/", kUpdate, 404},
      {"not JSON", kSecret, "text/plain", kPath, kUpdate, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post(c.body, c.secret, c.contentType, c.path), c.status);
  }
  // The length alone is refused, before any of the body is read: a client that
  // has sent only its headers reads the 413 (one still writing the body may
  // meet the closed connection first, as the answer above can).
  EXPECT_EQ(HeadersOnlyStatus("POST " + std::string(kPath) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "X-Telegram-Bot-Api-Secret-Token: " +
                              kSecret + "\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n"),
            413);
  auto get = Client().Get(kPath, {{"X-Telegram-Bot-Api-Secret-Token", kSecret}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_TRUE(submit_.Ids().empty());
}

TEST_F(WebhookServerTest, HandsGoodUpdatesOnAndAnswersBadOnes200) {
  Start();
  EXPECT_EQ(Post(kUpdate), 200);
  // The media type has to match whatever its letter case and with parameters after it.
  EXPECT_EQ(Post(kUpdate, kSecret, "Application/JSON; charset=utf-8"), 200);
  // A body that is no update is dropped (and logged), but answered 200 so that
  // Telegram does not send it again for ever.
  for (const std::string bad : {"{", "[1,2]", R"({"update_id":"seven"})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Post(bad), 200);
  }
  // Two good posts of update 7 give two entries; the four bad bodies add none, although they also
  // got 200.
  EXPECT_EQ(submit_.Ids(), (std::vector<int64_t>{7, 7}));
}

TEST_F(WebhookServerTest, BusyBotGets503WithRetryAfter) {
  Start();
  submit_.Refuse();
  httplib::Headers h{{"X-Telegram-Bot-Api-Secret-Token", kSecret}};
  auto res = Client().Post(kPath, h, kUpdate, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->get_header_value("Retry-After"), "1");
}

TEST_F(WebhookServerTest, Answers200OnlyOnceHandled) {
  Start();
  submit_.HoldFinish();
  // Post blocks until the answer comes, so it needs its own thread while this one controls when
  // the update finishes.
  auto answer = std::async(std::launch::async, [&] { return Post(kUpdate); });
  // Once this returns, the update has reached submit. Without that, the timeout checked below
  // could just mean the request had not arrived yet.
  std::function<void()> finish = submit_.WaitHeld();
  ASSERT_TRUE(finish);
  // Not answered while the update runs (a short look: it can only miss a fault, never invent one).
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  finish();
  EXPECT_EQ(answer.get(), 200);
}

TEST_F(WebhookServerTest, UnhandledWithinTheWaitGets503AndALateFinishIsHarmless) {
  Start(50ms);
  submit_.HoldFinish();
  // Nothing finishes the held update, so the 50 ms wait runs out and the request is answered
  // without it.
  EXPECT_EQ(Post(kUpdate), 503);
  std::function<void()> finish = submit_.WaitHeld();
  ASSERT_TRUE(finish);
  // The request behind this callback was answered long ago, so the callback must not depend on
  // anything that ended with it. Stop() must then still return.
  finish();
  server_->Stop();
}

TEST_F(WebhookServerTest, PosterSendsAgainWhatWasRefusedUntilEachGot200) {
  Start();
  // The first 15 submits are refused whichever updates they carry, so 30 updates take 45 posts: 15
  // answered 503 and 30 answered 200.
  submit_.RefuseNext(15);
  testsupport::FakeWebhookPoster poster({.targets = {{"127.0.0.1", server_->Port()}},
                                         .path = kPath,
                                         .secret = kSecret,
                                         .maxConnections = 4,
                                         .retryDelay = 1ms});
  for (int i = 0; i < 30; ++i) poster.PostText("!работать", 1000 + i);
  ASSERT_TRUE(poster.WaitDelivered(20s));
  std::vector<int64_t> ids = submit_.Ids();
  // Four connections deliver in no fixed order, so the ids are sorted before they are compared
  // with 1 to 30. A duplicate or a gap would still show.
  std::sort(ids.begin(), ids.end());
  std::vector<int64_t> want(30);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(ids, want) << "each update handled once";
  const auto stats = poster.GetStats();
  EXPECT_EQ(stats.statuses.at(503), 15u);
  EXPECT_EQ(stats.resends, 15u);
}

TEST(ConstantTimeEqualsTest, Cases) {
  EXPECT_TRUE(tessera::ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(tessera::ConstantTimeEquals("abd", "abc"));
  EXPECT_FALSE(tessera::ConstantTimeEquals("ab", "abc"));
  EXPECT_FALSE(tessera::ConstantTimeEquals("abcd", "abc"));
  EXPECT_FALSE(tessera::ConstantTimeEquals("", "abc"));
  // The first string has three bytes, the last a NUL. A comparison that stopped at the NUL would
  // take it for "ab".
  EXPECT_FALSE(tessera::ConstantTimeEquals(std::string("ab\0", 3), "ab"));
}

}  // namespace
