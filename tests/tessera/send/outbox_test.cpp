// Replies through the outgoing queue against a fake Bot API that refuses
// what the real one refuses: 429 and 500 bursts, a connection dropped after
// the request, limits on rates, overlong texts and captions, Markdown that
// does not parse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.h"
#include "tessera/runtime/bot.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BotHarness;
using testsupport::BotHarnessOptions;

// "!many N": N numbered replies, one after another, to the chat.
// "!say TEXT": TEXT as it stands; "!photo TEXT": a photo with TEXT as caption.
void Register(tessera::Bot& bot) {
  bot.AddPlugins(
      {tessera::NewPlugin("replies")
           .Command(
               [](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                 const int n = std::stoi(ctx.Text);
                 for (int i = 1; i <= n; ++i) ctx.Answer("r" + std::to_string(i));
               },
               "many")
           .Command([](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) { ctx.Answer(ctx.Text); },
                    "say")
           .Command([](const tessera::MsgContext& ctx,
                       const tessera::DatabaseContext&) { ctx.AnswerPhoto("AgADphoto", ctx.Text); },
                    "photo")
           .Build()});
}

std::vector<std::string> Numbered(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back("r" + std::to_string(i));
  return v;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OutboxTest, RateLimitAndServerErrorBurstsDeliverEveryReplyOnceInOrder) {
  BotHarness harness(Register);
  harness.Api().RateLimitNext("sendMessage", 4, 1);
  harness.Api().FailNext("sendMessage", 4, 500, "Internal Server Error");
  const std::vector<int64_t> chats = {11, 12, -13};
  // Pushed together, so the three chats' replies are in the queue at once.
  std::vector<nlohmann::json> updates;
  for (int64_t chat : chats) {
    updates.push_back({{"message", testsupport::FakeBotApi::TextMessage("!many 8", 1001, "Тест", chat)}});
  }
  const int64_t last = harness.Api().PushUpdates(updates).back();
  ASSERT_TRUE(harness.Api().WaitForOffsetBeyond(last, 10s));
  harness.Bot().WaitForIdle();

  for (int64_t chat : chats) {
    SCOPED_TRACE(chat);
    EXPECT_EQ(harness.Api().AcceptedTexts(chat), Numbered(8));
  }
  const tessera::ReplyStats stats = harness.Bot().ReplyStats();
  EXPECT_EQ(stats.sent, 24u);
  EXPECT_EQ(stats.retried, 8u);
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_EQ(harness.Api().RequestCount("sendMessage"), 24u + 8u);
}

TEST(OutboxTest, AReplyWhoseConnectionDroppedIsNotSentTwice) {
  BotHarness harness(Register);
  harness.Send("!say first", 21);  // leaves a connection to reuse
  harness.Api().DropNext("sendMessage", 1);
  harness.Send("!say lost", 21);
  harness.Send("!say third", 21);
  // The dropped call may have been carried out: neither libcurl nor the
  // client sends it again.
  EXPECT_EQ(harness.Api().RequestCount("sendMessage"), 3u);
  EXPECT_EQ(harness.Api().AcceptedTexts(21), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(harness.Bot().ReplyStats().failed, 1u);
  EXPECT_NE(ReadFile(harness.LogDir() / "main.log").find("so it is not sent again"), std::string::npos);
}

TEST(OutboxTest, UnreachableBotApiIsGivenUpAfterTheBudgetWithOneLine) {
  BotHarness harness(Register);
  harness.Api().FailNext("sendMessage", 1000, 502, "Bad Gateway");
  harness.Send("!say x", 31);  // the test bot's budget is 2 s
  const tessera::ReplyStats stats = harness.Bot().ReplyStats();
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_GT(stats.retried, 3u);
  const std::string log = ReadFile(harness.LogDir() / "main.log");
  size_t lines = 0;
  for (size_t at = log.find("given up after"); at != std::string::npos; at = log.find("given up after", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
}

TEST(OutboxTest, LongTextsAndCaptionsArriveInPieces) {
  BotHarness harness(Register);
  std::string list = "*Список вайфу:*\n";
  for (int i = 1; list.size() < 9000; ++i) list += std::to_string(i) + ". *Вайфу " + std::to_string(i) + "* ⭐⭐⭐\n";
  // About 5,000 characters shown: two messages, both accepted by the judge.
  auto replies = harness.Send("!say " + list, 41);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(harness.Api().AcceptedTexts(41).size(), 2u);

  std::string caption;
  for (int i = 0; i < 80; ++i) caption += "строка подписи " + std::to_string(i) + "\n";
  replies = harness.Send("!photo " + caption, 42);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].method, "sendPhoto");
  EXPECT_EQ(replies[1].method, "sendMessage");
  EXPECT_EQ(harness.Api().AcceptedTexts(42).size(), 2u) << "the caption and its rest both accepted";
}

TEST(OutboxTest, AReplyTheBotApiCannotParseArrivesAsPlainText) {
  BotHarness harness(Register);
  auto replies = harness.Send("!say *Ва_ся \\_ не закрыто", 51);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].body["parse_mode"], "Markdown");
  EXPECT_EQ(replies[1].body, (nlohmann::json{{"chat_id", 51}, {"text", "Вася _ не закрыто"}}));
  EXPECT_EQ(harness.Api().AcceptedTexts(51), (std::vector<std::string>{"Вася _ не закрыто"}));
  const std::string log = ReadFile(harness.LogDir() / "main.log");
  EXPECT_NE(log.find("[ERROR]"), std::string::npos);
  EXPECT_NE(log.find("The original: *Ва_ся \\_ не закрыто"), std::string::npos) << log;
}

TEST(OutboxTest, AFullChatQueueDropsTheNewRepliesAndSaysHowMany) {
  BotHarnessOptions options;
  options.configure = Register;
  options.settings = [](tessera::BotSettings& s) {
    testsupport::UnpacedForTests(s);
    s.ChatQueue = 5;
  };
  BotHarness harness(options);
  harness.Api().SlowNext("sendMessage", 1, 300ms);  // the first reply holds the chat's queue
  harness.Send("!many 8", 61);
  // Five waiting, and the first maybe already in flight: which ones get
  // through depends on when a sender took the first, but never more than
  // that, nothing twice, and in order.
  const auto accepted = harness.Api().AcceptedTexts(61);
  const uint64_t dropped = harness.Bot().ReplyStats().dropped;
  EXPECT_TRUE(accepted.size() == 5 || accepted.size() == 6) << accepted.size();
  EXPECT_EQ(accepted.size() + dropped, 8u);
  ASSERT_FALSE(accepted.empty());
  EXPECT_EQ(accepted.front(), "r1");
  for (size_t i = 1; i < accepted.size(); ++i)
    EXPECT_LT(std::stoi(accepted[i - 1].substr(1)), std::stoi(accepted[i].substr(1)));
  EXPECT_NE(ReadFile(harness.LogDir() / "main.log").find("full (5 waiting): 1 new replies dropped"), std::string::npos);
}

TEST(OutboxTest, AStalledAnswerHoldsBackOnlyItsOwnChat) {
  BotHarnessOptions options;
  options.configure = Register;
  options.settings = [](tessera::BotSettings& s) {
    testsupport::UnpacedForTests(s);
    s.ReplyDrain = 200ms;  // the stop gives the stalled answer up soon
  };
  BotHarness harness(options);
  harness.Api().SlowNext("sendMessage", 1, 20s);
  harness.Api().PushUpdate({{"message", testsupport::FakeBotApi::TextMessage("!say stalled", 1001, "Тест", 41)}});
  ASSERT_TRUE(harness.Api().WaitForRequests("sendMessage", 1, 10s));
  std::vector<nlohmann::json> updates;
  for (int64_t chat = 42; chat < 52; ++chat) {
    updates.push_back({{"message", testsupport::FakeBotApi::TextMessage("!say fast", 1001, "Тест", chat)}});
  }
  harness.Api().PushUpdates(updates);
  // Ten other chats are answered while the first answer is still held back.
  ASSERT_TRUE(harness.Api().WaitForRequests("sendMessage", 11, 10s));
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto answered = [&] {
    size_t n = 0;
    for (int64_t chat = 42; chat < 52; ++chat) n += harness.Api().AcceptedTexts(chat).size();
    return n;
  };
  while (answered() < 10 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(answered(), 10u);
  EXPECT_TRUE(harness.Api().AcceptedTexts(41).empty());
}

TEST(OutboxTest, ThousandPlayersInTenGroupsStayUnderEveryLimit) {
  // Limits scaled up so the test takes seconds; the fake enforces the same
  // ones, with an allowance for the jitter of arrival times.
  testsupport::SendLimits limits;
  limits.chatPerSecond = 40;
  limits.groupPerMinute = 1800;  // 30 a second
  limits.globalPerSecond = 300;
  limits.burst = 3;
  limits.tolerance = 100ms;
  BotHarnessOptions options;
  options.configure = Register;
  options.api.sendLimits = limits;
  options.settings = [&](tessera::BotSettings& s) {
    testsupport::UnpacedForTests(s);
    s.ChatRate = limits.chatPerSecond;
    s.GroupRate = limits.groupPerMinute;
    s.GlobalRate = limits.globalPerSecond;
    s.Burst = limits.burst;
    s.ChatQueue = 1000;
  };
  BotHarness harness(options);
  std::vector<nlohmann::json> updates;
  for (int64_t player = 1; player <= 1000; ++player) {
    const int64_t group = -(player % 10) - 100;
    updates.push_back({{"message", testsupport::FakeBotApi::TextMessage("!say игрок " + std::to_string(player), player,
                                                                        "Игрок", group)}});
  }
  const int64_t last = harness.Api().PushUpdates(updates).back();
  ASSERT_TRUE(harness.Api().WaitForOffsetBeyond(last, 30s));
  harness.Bot().WaitForIdle();

  size_t delivered = 0;
  for (int64_t group = -100; group > -110; --group) delivered += harness.Api().AcceptedTexts(group).size();
  EXPECT_EQ(delivered, 1000u);
  EXPECT_EQ(harness.Bot().ReplyStats().sent, 1000u);
  EXPECT_EQ(harness.Api().RateLimited(), 0u) << "the client kept under the limits";
  const testsupport::RatesSeen seen = harness.Api().MaxRates(1s);
  const double slack = 0.1;  // the tolerance, in seconds
  EXPECT_LE(seen.perGroup, limits.burst + 30 * (1 + slack));
  EXPECT_LE(seen.global, limits.burst + limits.globalPerSecond * (1 + slack));
  EXPECT_GT(seen.global, 200u) << "and not far below them";
}

}  // namespace
