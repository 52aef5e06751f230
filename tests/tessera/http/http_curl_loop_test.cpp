// The HTTP event loop against the fake Bot API: many transfers in flight on
// one thread, each told its own answer; a stalled Bot API ended by AbortAll;
// a wait ended from another thread; a Bot API that is not there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_bot_api.h"
#include "tessera/http/http.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBotApi;

tessera::HttpRequest SendText(const FakeBotApi& api, int64_t chat, const std::string& text) {
  tessera::HttpRequest r;
  r.url = api.BaseURL() + "/bot" + api.Token() + "/sendMessage";
  r.contentType = "application/json";
  r.body = nlohmann::json{{"chat_id", chat}, {"text", text}}.dump();
  r.resend = tessera::Resend::kNever;
  return r;
}

// Outcomes by index, filled by the done callbacks.
struct Outcomes {
  std::vector<std::optional<utils::Result<tessera::HttpResponse>>> got;
  explicit Outcomes(size_t n) : got(n) {}
  tessera::HttpLoop::Done For(size_t i) {
    return [this, i](utils::Result<tessera::HttpResponse> r) { got[i] = std::move(r); };
  }
  size_t Count() const {
    size_t n = 0;
    for (const auto& g : got) n += g.has_value() ? 1 : 0;
    return n;
  }
};

// Runs the loop until every outcome is in, for at most `limit` (a hang guard).
void RunUntilAll(tessera::HttpLoop& loop, const Outcomes& outcomes, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (outcomes.Count() < outcomes.got.size() && std::chrono::steady_clock::now() < until) loop.Run(100ms);
}

TEST(HttpLoopTest, ManyTransfersInFlightAtOnceEachGetTheirOwnAnswer) {
  FakeBotApi api;
  constexpr size_t kTransfers = 20;
  // Each answer is held back, so every transfer is in flight at the same time.
  api.SlowNext("sendMessage", kTransfers, 300ms);
  auto loop = tessera::NewCurlLoop();
  Outcomes outcomes(kTransfers);
  for (size_t i = 0; i < kTransfers; ++i) {
    loop->Start(SendText(api, 100 + static_cast<int64_t>(i), "t" + std::to_string(i)), nullptr, outcomes.For(i));
  }
  EXPECT_EQ(loop->InFlight(), kTransfers);
  RunUntilAll(*loop, outcomes, 20s);

  ASSERT_EQ(outcomes.Count(), kTransfers);
  for (size_t i = 0; i < kTransfers; ++i) {
    SCOPED_TRACE(i);
    const auto& [response, err] = *outcomes.got[i];
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(response.status, 200);
    const auto body = nlohmann::json::parse(response.body);
    EXPECT_EQ(body["result"]["text"], "t" + std::to_string(i));
    EXPECT_EQ(body["result"]["chat"]["id"], 100 + static_cast<int64_t>(i));
  }
  EXPECT_EQ(loop->InFlight(), 0u);
  // Side by side, not one after another: each had a connection of its own.
  EXPECT_EQ(api.ConnectionsAccepted(), kTransfers);

  // The connections are kept: the next round opens none.
  Outcomes again(kTransfers);
  for (size_t i = 0; i < kTransfers; ++i) loop->Start(SendText(api, 7, "again"), nullptr, again.For(i));
  RunUntilAll(*loop, again, 20s);
  ASSERT_EQ(again.Count(), kTransfers);
  EXPECT_EQ(api.ConnectionsAccepted(), kTransfers);
}

TEST(HttpLoopTest, AbortAllEndsStalledTransfersAndSaysTheirBodiesWentOut) {
  FakeBotApi api;
  api.SlowNext("sendMessage", 3, 10s);
  auto loop = tessera::NewCurlLoop();
  Outcomes outcomes(3);
  for (size_t i = 0; i < 3; ++i) loop->Start(SendText(api, 5, "stalled"), nullptr, outcomes.For(i));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (api.RequestCount("sendMessage") < 3 && std::chrono::steady_clock::now() < until) loop->Run(20ms);
  ASSERT_EQ(api.RequestCount("sendMessage"), 3u);

  loop->AbortAll();
  ASSERT_EQ(outcomes.Count(), 3u);
  for (const auto& got : outcomes.got) {
    const auto& [response, err] = *got;
    ASSERT_TRUE(err);
    EXPECT_NE(err->Message().find("http: "), std::string::npos) << err->Message();
    // The request reached the Bot API: the caller must not take it as never sent.
    EXPECT_TRUE(response.bodySent);
  }
  EXPECT_EQ(loop->InFlight(), 0u);
}

TEST(HttpLoopTest, AbortFlagEndsATransferTheLoopIsRunning) {
  FakeBotApi api;
  api.SlowNext("sendMessage", 1, 10s);
  auto loop = tessera::NewCurlLoop();
  std::atomic<bool> abort{false};
  Outcomes outcomes(1);
  loop->Start(SendText(api, 5, "stalled"), &abort, outcomes.For(0));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (api.RequestCount("sendMessage") < 1 && std::chrono::steady_clock::now() < until) loop->Run(20ms);
  abort = true;
  RunUntilAll(*loop, outcomes, 5s);
  ASSERT_EQ(outcomes.Count(), 1u);
  EXPECT_TRUE(outcomes.got[0]->err);
}

TEST(HttpLoopTest, WakeFromAnotherThreadEndsAWait) {
  auto loop = tessera::NewCurlLoop();
  std::atomic<bool> woken{false};
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    woken = true;
    loop->Wake();
  });
  const auto start = std::chrono::steady_clock::now();
  // With nothing in flight only the wake-up can end this wait before its minute.
  while (!woken) loop->Run(60s);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(HttpLoopTest, ABotApiThatIsNotThereIsAnErrorWithNothingSent) {
  int port = 0;
  {
    FakeBotApi gone;
    port = gone.Port();
  }
  auto loop = tessera::NewCurlLoop();
  Outcomes outcomes(1);
  tessera::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/botX/sendMessage";
  r.contentType = "application/json";
  r.body = "{}";
  r.resend = tessera::Resend::kNever;
  loop->Start(std::move(r), nullptr, outcomes.For(0));
  RunUntilAll(*loop, outcomes, 20s);
  ASSERT_EQ(outcomes.Count(), 1u);
  const auto& [response, err] = *outcomes.got[0];
  ASSERT_TRUE(err);
  EXPECT_FALSE(response.bodySent);
}

}  // namespace
