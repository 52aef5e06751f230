// The HTTP event loop against the fake Bot API: many transfers in flight on
// one thread, each told its own answer; a stalled Bot API ended by AbortAll;
// a wait ended from another thread; a Bot API that is not there.
#include <gtest/gtest.h>
#include <httplib.h>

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

// A loop keeps its handles and its finished transfers' records: one call
// after another, to other methods, after failures and with another content
// type, each goes where it was sent with its own body and gets its own answer.
TEST(HttpLoopTest, ReusedHandlesAndRecordsCarryNothingFromTheLastCall) {
  FakeBotApi api;
  auto loop = tessera::NewCurlLoop();
  const auto one = [&](tessera::HttpRequest r) {
    Outcomes outcomes(1);
    loop->Start(std::move(r), nullptr, outcomes.For(0));
    RunUntilAll(*loop, outcomes, 20s);
    EXPECT_EQ(outcomes.Count(), 1u);
    return outcomes.got[0].value_or(utils::Result<tessera::HttpResponse>{{}, utils::Error("no outcome")});
  };
  const auto getMe = [&](const std::string& contentType) {
    tessera::HttpRequest r;
    r.url = api.BaseURL() + "/bot" + api.Token() + "/getMe";
    r.contentType = contentType;
    r.body = "{}";
    return r;
  };
  // A stalled call aborted first: its handle goes, its record stays for reuse.
  api.SlowNext("sendMessage", 1, 10s);
  Outcomes stalled(1);
  loop->Start(SendText(api, 5, "stalled"), nullptr, stalled.For(0));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (api.RequestCount("sendMessage") < 1 && std::chrono::steady_clock::now() < until) loop->Run(20ms);
  loop->AbortAll();
  ASSERT_EQ(stalled.Count(), 1u);
  ASSERT_TRUE(stalled.got[0]->err);

  int gonePort = 0;
  {
    FakeBotApi gone;
    gonePort = gone.Port();
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string text = "a" + std::to_string(round);
    auto [sent, sentErr] = one(SendText(api, 7, text));
    ASSERT_FALSE(sentErr) << sentErr->Message();
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(nlohmann::json::parse(sent.body)["result"]["text"], text);

    auto [me, meErr] = one(getMe(round == 0 ? "application/json" : "application/json; charset=utf-8"));
    ASSERT_FALSE(meErr) << meErr->Message();
    EXPECT_EQ(me.status, 200);
    EXPECT_TRUE(nlohmann::json::parse(me.body)["result"]["is_bot"].get<bool>()) << me.body;

    tessera::HttpRequest refused = SendText(api, 7, "x");
    refused.url = "http://127.0.0.1:" + std::to_string(gonePort) + "/botX/sendMessage";
    auto [nothing, goneErr] = one(std::move(refused));
    ASSERT_TRUE(goneErr);
    EXPECT_FALSE(nothing.bodySent);
    EXPECT_TRUE(nothing.body.empty());
  }
  const auto sent = api.Requests("sendMessage");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].body, (nlohmann::json{{"chat_id", 7}, {"text", "a0"}}));
  EXPECT_EQ(sent[2].body, (nlohmann::json{{"chat_id", 7}, {"text", "a1"}}));
  EXPECT_EQ(api.RequestCount("getMe"), 2u);
  EXPECT_EQ(loop->InFlight(), 0u);
}

// A peer that never stops answering cannot fill the memory: past 64 MiB the
// transfer ends as failed, with the reason in its error.
TEST(HttpLoopTest, AnAnswerPastTheMostThatIsReadEndsTheTransfer) {
  httplib::Server server;
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
      static const std::string chunk(size_t{1} << 20, ' ');
      if (sent >= 65) {
        sink.done();
        return true;
      }
      ++sent;
      return sink.write(chunk.data(), chunk.size());
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&server] { server.listen_after_bind(); });
  auto loop = tessera::NewCurlLoop();
  Outcomes outcomes(1);
  tessera::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/botX/getUpdates";
  r.contentType = "application/json";
  r.body = "{}";
  loop->Start(std::move(r), nullptr, outcomes.For(0));
  RunUntilAll(*loop, outcomes, 20s);
  server.stop();
  serving.join();
  ASSERT_EQ(outcomes.Count(), 1u);
  const auto& [response, err] = *outcomes.got[0];
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "http: answer longer than 64 MiB");
  EXPECT_TRUE(response.body.empty());
}

}  // namespace
