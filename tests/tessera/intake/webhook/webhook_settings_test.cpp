// Webhook settings from the environment, and what start-up tells the Bot API
// in each mode.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "tessera/intake/poll.h"
#include "tessera/intake/webhook/webhook_settings.h"
#include "tessera/intake/webhook/webhook_source.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"

namespace {

using Vars = std::map<std::string, std::string>;

// Feeds the loader from a map instead of the process environment, so the result does not depend on
// the machine. A missing key yields nullopt and a key mapped to "" yields an empty string, which
// the loader sees as different inputs. The callback holds vars by reference, so it must not be
// kept beyond this call.
utils::Result<tessera::WebhookSettings> Load(const Vars& vars) {
  return tessera::LoadWebhookSettings([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(WebhookSettingsTest, ReadsEachSetting) {
  struct Case {
    std::string name;
    Vars vars;
    bool enabled;
    std::string path, host;
    int port, maxConnections;
  } cases[] = {
      {"nothing set: long polling, default listen address", {}, false, "", "127.0.0.1", 8443, 40},
      {"empty url is unset", {{"WEBHOOK_URL", ""}}, false, "", "127.0.0.1", 8443, 40},
      {"url with a path and query",
       {{"WEBHOOK_URL", "https://bot.example.org/tg/hook?x=1"}},
       true,
       "/tg/hook",
       "127.0.0.1",
       8443,
       40},
      {"url without a path", {{"WEBHOOK_URL", "https://bot.example.org:8443"}}, true, "/", "127.0.0.1", 8443, 40},
      {"listen address",
       {{"WEBHOOK_URL", "https://b.example/h"}, {"WEBHOOK_LISTEN", "0.0.0.0:9000"}},
       true,
       "/h",
       "0.0.0.0",
       9000,
       40},
      {"listen port only", {{"WEBHOOK_LISTEN", ":9001"}}, false, "", "127.0.0.1", 9001, 40},
      {"IPv6 listen address", {{"WEBHOOK_LISTEN", "[::1]:9002"}}, false, "", "::1", 9002, 40},
      {"max connections", {{"WEBHOOK_MAX_CONNECTIONS", "100"}}, false, "", "127.0.0.1", 8443, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, err] = Load(c.vars);
    // The message after << is built only when the assertion fails, which is when err is set, so an
    // empty err is not dereferenced here.
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(s.Enabled(), c.enabled);
    EXPECT_EQ(s.Path, c.path);
    EXPECT_EQ(s.ListenHost, c.host);
    EXPECT_EQ(s.ListenPort, c.port);
    EXPECT_EQ(s.MaxConnections, c.maxConnections);
  }
}

// Every map has exactly one variable, so vars.begin() is the one being refused. Limits are probed
// one step outside: 0 and 101 connections, where 100 is accepted, and a secret of 257 characters,
// where 256 are.
TEST(WebhookSettingsTest, RefusesBadValuesWithoutQuotingTheSecret) {
  const std::string tooLong(257, 'a');
  const Vars cases[] = {
      {{"WEBHOOK_URL", "http://bot.example.org/hook"}},
      {{"WEBHOOK_URL", "https:///hook"}},
      {{"WEBHOOK_LISTEN", "127.0.0.1"}},
      {{"WEBHOOK_LISTEN", "127.0.0.1:70000"}},
      {{"WEBHOOK_LISTEN", "127.0.0.1:80x"}},
      {{"WEBHOOK_MAX_CONNECTIONS", "0"}},
      {{"WEBHOOK_MAX_CONNECTIONS", "101"}},
      {{"WEBHOOK_SECRET", "has space"}},
      {{"WEBHOOK_SECRET", "semi;colon"}},
      {{"WEBHOOK_SECRET", "кириллица"}},
      {{"WEBHOOK_SECRET", tooLong}},
  };
  for (const auto& vars : cases) {
    SCOPED_TRACE(vars.begin()->first + "=" + vars.begin()->second);
    auto [s, err] = Load(vars);
    ASSERT_TRUE(err);
    EXPECT_NE(err->Message().find(vars.begin()->first), std::string::npos) << err->Message();
    // Only the secret's value is barred from the message; the other values may appear in it.
    if (vars.begin()->first == "WEBHOOK_SECRET") {
      EXPECT_EQ(err->Message().find(vars.begin()->second), std::string::npos) << err->Message();
    }
  }
}

TEST(WebhookSettingsTest, SecretGivenOrMadeFreshAtEachStart) {
  const std::string longest(256, '-');
  // The shortest and longest accepted secrets, 1 and 256 characters, with one that mixes letters,
  // digits, underscore and hyphen. A given secret is kept unchanged.
  for (const std::string& given : {std::string("a"), std::string("Az09_-"), longest}) {
    auto [s, err] = Load({{"WEBHOOK_SECRET", given}});
    ASSERT_FALSE(err);
    EXPECT_EQ(s.Secret, given);
    EXPECT_FALSE(s.SecretGenerated);
  }
  // The set drops duplicates, so a size of 20 after 20 loads proves that no generated secret came
  // up twice.
  std::set<std::string> made;
  for (int i = 0; i < 20; ++i) {
    auto [s, err] = Load({});
    ASSERT_FALSE(err);
    EXPECT_TRUE(s.SecretGenerated);
    EXPECT_TRUE(tessera::ValidWebhookSecret(s.Secret)) << s.Secret;
    EXPECT_EQ(s.Secret.size(), tessera::kGeneratedSecretLength);
    made.insert(s.Secret);
  }
  EXPECT_EQ(made.size(), 20u);
}

class WebhookStartupTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::FreshTempDir("tessera-webhook");
    tessera::BotSettings s = testsupport::SettingsFor(api_, dir_);
    s.Debug = true;
    s.UseRequestLogger = true;
    bot_ = tessera::NewBot(s);
  }
  void TearDown() override {
    // The bot goes first, so its directory still exists while it shuts down.
    bot_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string ReadLog(const char* name) const { return testsupport::ReadText(dir_ / name); }
  // Start-up with the source main would pick for these settings.
  utils::Status PrepareUpdateSource(const tessera::WebhookSettings& settings) {
    if (!settings.Enabled()) return bot_->Prepare(bot_->Poller());
    // The source lives only until this returns, so the tests look at what Prepare asked of the
    // API, not at updates arriving through it.
    tessera::WebhookSource hook(settings, bot_->Sending(), bot_->Logger());
    return bot_->Prepare(hook);
  }

  testsupport::FakeBotApi api_;
  std::filesystem::path dir_;
  std::unique_ptr<tessera::Bot> bot_;
};

TEST_F(WebhookStartupTest, WebhookModeSetsTheWebhookAndKeepsTheSecretOutOfTheLogs) {
  auto [settings, err] = Load({{"WEBHOOK_URL", "https://bot.example.org/hook"},
                               {"WEBHOOK_SECRET", "s3cr3t-Token_x"},
                               {"WEBHOOK_MAX_CONNECTIONS", "12"}});
  ASSERT_FALSE(err);
  ASSERT_FALSE(PrepareUpdateSource(settings));

  const auto hook = api_.CurrentWebhook();
  EXPECT_EQ(hook.url, "https://bot.example.org/hook");
  EXPECT_EQ(hook.secretToken, "s3cr3t-Token_x");
  EXPECT_EQ(hook.maxConnections, 12);
  EXPECT_EQ(hook.allowedUpdates, nlohmann::json::parse(R"(["message","callback_query"])"));
  ASSERT_EQ(api_.RequestCount("setWebhook"), 1u);
  EXPECT_EQ(api_.Requests("setWebhook")[0].body["drop_pending_updates"], false);
  EXPECT_EQ(api_.RequestCount("deleteWebhook"), 0u);
  for (const char* log : {"requests.log", "main.log"}) {
    EXPECT_EQ(ReadLog(log).find("s3cr3t-Token_x"), std::string::npos) << log;
  }
  // The absence checked above would also hold for an empty log, so this makes sure the request was
  // logged with a placeholder in the secret's place. The raw string keeps the backslashes, because
  // the log holds < and > as escapes.
  EXPECT_NE(ReadLog("requests.log").find(R"("secret_token":"\u003cSECRET\u003e")"), std::string::npos);
}

TEST_F(WebhookStartupTest, WebhookModeFailsWhenTheBotApiRefuses) {
  auto [settings, err] = Load({{"WEBHOOK_URL", "https://bot.example.org/hook"}});
  ASSERT_FALSE(err);
  // Queued before start-up, so its setWebhook call gets the 400. No secret was configured, so the
  // text checked below is the generated one.
  api_.FailNext("setWebhook", 1, 400, "Bad Request: bad webhook: Failed to resolve host");
  const utils::Status startErr = PrepareUpdateSource(settings);
  ASSERT_TRUE(startErr);
  EXPECT_NE(startErr->Message().find("Failed to resolve host"), std::string::npos);
  EXPECT_EQ(startErr->Message().find(settings.Secret), std::string::npos);
}

TEST_F(WebhookStartupTest, PollingDeletesALeftoverWebhookKeepingPendingUpdates) {
  // Queued before the webhook is set, so the message is pending through the whole change of mode
  // and must come out of Updates() at the end.
  api_.PushText("!работать");
  ASSERT_EQ(api_.Call("setWebhook", {{"url", "https://old.example.org/hook"}}).first, 200);
  // While the webhook is set the Bot API refuses getUpdates.
  EXPECT_EQ(api_.Call("getUpdates", {{"offset", 0}}).first, 409);

  auto [settings, err] = Load({});
  ASSERT_FALSE(err);
  ASSERT_FALSE(PrepareUpdateSource(settings));
  ASSERT_EQ(api_.RequestCount("deleteWebhook"), 1u);
  // With true here the Bot API would discard the queued message, and polling would have nothing to
  // return.
  EXPECT_EQ(api_.Requests("deleteWebhook")[0].body["drop_pending_updates"], false);
  EXPECT_EQ(api_.CurrentWebhook().url, "");
  EXPECT_NE(ReadLog("main.log").find("a webhook was set; deleted it"), std::string::npos) << ReadLog("main.log");

  auto [updates, pollErr] = bot_->Updates();
  ASSERT_FALSE(pollErr) << pollErr->Message();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]->Message->Text, "!работать");
}

TEST_F(WebhookStartupTest, PollingWithoutWebhookDeletesNothing) {
  auto [settings, err] = Load({});
  ASSERT_FALSE(err);
  ASSERT_FALSE(PrepareUpdateSource(settings));
  EXPECT_EQ(api_.RequestCount("getWebhookInfo"), 1u);
  EXPECT_EQ(api_.RequestCount("deleteWebhook"), 0u);
  EXPECT_EQ(api_.RequestCount("setWebhook"), 0u);
}

}  // namespace
