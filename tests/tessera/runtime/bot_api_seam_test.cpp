// The whole bot on an in-process Bot API put at the BotApi seam: no socket,
// no HTTP. What a command answers still goes through every layer above the
// seam (the poller, the dispatcher, the reply journal, the outgoing queue and
// its plain-text resend).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/bot_harness.h"
#include "support/in_process_bot_api.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"

namespace {

using namespace std::chrono_literals;
using testsupport::InProcessBotApi;

constexpr auto kWait = 10s;

tessera::Plugin HelpPlugin() {
  return *tessera::NewPlugin("Help")
              .Command([](const tessera::MsgContext& ctx,
                          const tessera::DatabaseContext&) { ctx.Answer("*Команды*: " + ctx.Text); },
                       "помощь")
              .Build();
}

struct SeamBot {
  SeamBot() {
    dir = testsupport::FreshTempDir("tessera-seam");
    tessera::BotSettings s;
    s.Token = "123:seam";
    s.Prefixes = {"!"};
    s.LoggerBasePath = dir.string();
    testsupport::UnpacedForTests(s);
    s.Api = api;
    bot = tessera::NewBot(s);
    bot->AddPlugins({HelpPlugin()});
    bot->InitDatabaseContext({});
    run = std::thread([this] { bot->Run(); });
  }
  ~SeamBot() {
    bot->Stop();
    run.join();
    bot.reset();
    std::filesystem::remove_all(dir);
  }
  // Waits until the bot has asked getUpdates past update id (it is confirmed).
  bool ConfirmedPast(int64_t id) const {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (api->ConfirmedOffset() <= id) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<InProcessBotApi> api = std::make_shared<InProcessBotApi>();
  std::filesystem::path dir;
  std::unique_ptr<tessera::Bot> bot;
  std::thread run;
};

TEST(BotApiSeamTest, ACommandIsAnsweredAndConfirmedThroughTheSeam) {
  SeamBot b;
  const int64_t ignored = b.api->PushText("помощь", 4242);  // no prefix: no command
  const int64_t asked = b.api->PushText("!помощь игры", 4242);
  ASSERT_TRUE(b.api->WaitForCalls("sendMessage", 1, kWait));
  ASSERT_TRUE(b.ConfirmedPast(asked));
  ASSERT_GT(asked, ignored);

  const auto calls = b.api->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().method, "getMe");  // the start-up check comes before any poll
  const auto sent = b.api->CallsOf("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params,
            (tessera::JsonMap{{"chat_id", 4242}, {"parse_mode", "Markdown"}, {"text", "*Команды*: игры"}}));
}

// A refusal made above the transport (the Bot API cannot parse the Markdown)
// reaches the resend layer as it would from the wire.
TEST(BotApiSeamTest, MarkdownTheBotApiRefusesIsSentAgainAsPlainText) {
  SeamBot b;
  const int64_t asked = b.api->PushText("!помощь _игры", 77);
  ASSERT_TRUE(b.api->WaitForCalls("sendMessage", 2, kWait));
  ASSERT_TRUE(b.ConfirmedPast(asked));

  const auto sent = b.api->CallsOf("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].params.value("parse_mode", ""), "Markdown");
  EXPECT_EQ(sent[1].params, (tessera::JsonMap{{"chat_id", 77}, {"text", "Команды: игры"}}));
}

}  // namespace
