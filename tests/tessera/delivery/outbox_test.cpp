// Replies through the outgoing queue against a fake Bot API that refuses
// what the real one refuses: 429 and 500 bursts, a connection dropped after
// the request, limits on rates, overlong texts and captions, Markdown that
// does not parse; and the replies that wait for a busy chat merged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bot_harness.h"
#include "support/memory_reply_store.h"
#include "tessera/ops/metrics.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"
#include "tessera/shaping/split.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BotHarness;
using testsupport::BotHarnessOptions;
using testsupport::ReplyParts;

// "!many N": N numbered replies, one after another, to the chat; "!long N"
// the same, each too long to share a message with another.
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
           .Command(
               [](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                 const int n = std::stoi(ctx.Text);
                 for (int i = 1; i <= n; ++i) ctx.Answer("r" + std::to_string(i) + " " + std::string(3000, 'x'));
               },
               "long")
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

  size_t messages = 0;
  for (int64_t chat : chats) {
    SCOPED_TRACE(chat);
    EXPECT_EQ(ReplyParts(harness.Api().AcceptedTexts(chat)), Numbered(8));
    messages += harness.Api().AcceptedTexts(chat).size();
  }
  const tessera::ReplyStats stats = harness.Bot().ReplyStats();
  EXPECT_EQ(stats.sent, 24u);
  EXPECT_EQ(stats.retried, 8u);
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_EQ(messages, stats.sent - stats.mergedReplies + stats.mergedMessages);
  EXPECT_EQ(harness.Api().RequestCount("sendMessage"), messages + 8u);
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

// A failing Bot API is said in the log with its own description, at most one
// line every 10 s however many attempts fail, and shows as failing (what
// /healthz reports past its bound) while a reply waits and none gets through.
TEST(OutboxTest, FailingSendsAreLoggedWithTheBotApisErrorAndShowAsFailing) {
  BotHarness harness(Register);
  harness.Api().FailNext("sendMessage", 1000, 502, "Bad Gateway");
  harness.Api().PushText("!say x", 1001, "Тест", 41);
  tessera::ReplyStats failing;
  for (int i = 0; i < 500 && failing.failingFor == 0ms; ++i) {
    failing = harness.Bot().ReplyStats();
    if (failing.failingFor == 0ms) std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(failing.failingFor, 0ms);
  EXPECT_NE(failing.lastFailure.find("Bad Gateway"), std::string::npos) << failing.lastFailure;
  harness.Bot().WaitForIdle();  // given up after the test bot's budget of 2 s
  EXPECT_GT(harness.Bot().ReplyStats().retried, 3u);
  EXPECT_EQ(harness.Bot().ReplyStats().failingFor, 0ms) << "nothing waits: nothing is failing now";
  const std::string log = ReadFile(harness.LogDir() / "main.log");
  size_t lines = 0;
  for (size_t at = log.find("sending again in"); at != std::string::npos; at = log.find("sending again in", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("sendMessage to chat 41: "), std::string::npos) << log;
  EXPECT_NE(log.find("Bad Gateway; sending again in"), std::string::npos) << log;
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
  harness.Send("!long 8", 61);
  // Five waiting, and the first maybe already in flight: which ones get
  // through depends on when a sender took the first, but never more than
  // that, nothing twice, and in order.
  const auto accepted = harness.Api().AcceptedTexts(61);
  const uint64_t dropped = harness.Bot().ReplyStats().dropped;
  EXPECT_TRUE(accepted.size() == 5 || accepted.size() == 6) << accepted.size();
  EXPECT_EQ(accepted.size() + dropped, 8u);
  ASSERT_FALSE(accepted.empty());
  EXPECT_TRUE(accepted.front().starts_with("r1 "));
  for (size_t i = 1; i < accepted.size(); ++i)
    EXPECT_LT(std::stoi(accepted[i - 1].substr(1)), std::stoi(accepted[i].substr(1)));
  EXPECT_EQ(harness.Bot().ReplyStats().mergedMessages, 0u);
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
    // Photos, which are never merged: every reply is a message of its own.
    updates.push_back({{"message", testsupport::FakeBotApi::TextMessage("!photo игрок " + std::to_string(player),
                                                                        player, "Игрок", group)}});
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

// "!работать": a reply like the game's, naming the player's id in its text.
void RegisterWork(tessera::Bot& bot) {
  bot.AddPlugins({tessera::NewPlugin("work")
                      .Command(
                          [](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                            ctx.Answer("Ты заработал " + std::to_string(ctx.FromID) +
                                       "¥ и 7 опыта.\nПриходи через 10 минут.");
                          },
                          "работать")
                      .Build()});
}

std::string WorkReply(int64_t player) {
  return "Ты заработал " + std::to_string(player) + "¥ и 7 опыта.\nПриходи через 10 минут.";
}

TEST(OutboxTest, ABusyGroupHearsEveryPlayerAtTheBotApisLimits) {
  BotHarnessOptions options;
  options.configure = RegisterWork;
  options.api.sendLimits = testsupport::SendLimits::Telegram();
  options.settings = [](tessera::BotSettings& s) {
    testsupport::UnpacedForTests(s);
    const tessera::BotSettings defaults;  // the Bot API's limits, and 100 messages a chat
    s.ChatRate = defaults.ChatRate;
    s.GroupRate = defaults.GroupRate;
    s.GlobalRate = defaults.GlobalRate;
    s.Burst = defaults.Burst;
    s.ChatQueue = defaults.ChatQueue;
  };
  BotHarness harness(options);
  constexpr int64_t kGroup = -1001234;
  constexpr int64_t kPrivate = 777;
  constexpr int kPlayers = 300;
  std::vector<nlohmann::json> updates;
  for (int64_t i = 1; i <= kPlayers; ++i) {
    updates.push_back({{"message", testsupport::FakeBotApi::TextMessage("!работать", 100000 + i,
                                                                        "Игрок_" + std::to_string(i), kGroup)}});
  }
  updates.push_back({{"message", testsupport::FakeBotApi::TextMessage("!работать", kPrivate, "Соло", kPrivate)}});
  harness.Api().PushUpdates(updates);

  // At 20 messages a minute, 300 single replies would take 15 minutes.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (ReplyParts(harness.Api().AcceptedTexts(kGroup)).size() < kPlayers &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  harness.Bot().WaitForIdle();
  const std::vector<std::string> messages = harness.Api().AcceptedTexts(kGroup);
  ASSERT_EQ(ReplyParts(messages).size(), static_cast<size_t>(kPlayers)) << "every player told within 30 s";

  // Each part of a merged message names the player it answers.
  std::set<int64_t> told;
  for (const std::string& message : messages) {
    if (message.find("\n\n") == std::string::npos) {
      const std::string earned = "заработал ";
      told.insert(std::stoll(message.substr(message.find(earned) + earned.size())));
      continue;
    }
    size_t from = 0;
    for (;;) {
      const size_t end = message.find("\n\n", from);
      const std::string part = message.substr(from, end == std::string::npos ? std::string::npos : end - from);
      const size_t idAt = part.find("](tg://user?id=");
      ASSERT_NE(idAt, std::string::npos) << part;
      const int64_t player = std::stoll(part.substr(idAt + 15));
      EXPECT_EQ(part, "[Игрок_" + std::to_string(player - 100000) + "](tg://user?id=" + std::to_string(player) +
                          "): " + WorkReply(player));
      told.insert(player);
      if (end == std::string::npos) break;
      from = end + 2;
    }
  }
  EXPECT_EQ(told.size(), static_cast<size_t>(kPlayers));
  EXPECT_LE(harness.Api().MaxRates(60s).perGroup, 20u);
  const tessera::ReplyStats stats = harness.Bot().ReplyStats();
  EXPECT_EQ(stats.dropped, 0u) << "nothing refused";
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_EQ(harness.Api().RateLimited(), 0u);
  EXPECT_EQ(stats.sent, kPlayers + 1u);
  EXPECT_GE(stats.mergedReplies, kPlayers - 10u);
  EXPECT_EQ(stats.mergedMessages + (stats.sent - stats.mergedReplies), messages.size() + 1);
  // The private chat's one reply goes out exactly as it was made.
  EXPECT_EQ(harness.Api().AcceptedTexts(kPrivate), std::vector<std::string>{WorkReply(kPrivate)});
}

TEST(OutboxTest, MergedMessagesKeepTheChatsOrderAndNeverCutAReply) {
  // Short replies, a list too long for one message, a photo, longer replies.
  std::string list;
  for (int i = 1; list.size() < 9000; ++i) list += std::to_string(i) + ". *Вайфу " + std::to_string(i) + "* ⭐⭐⭐\n";
  std::vector<std::string> sequence;
  for (int i = 2; i <= 30; ++i) sequence.push_back("a" + std::to_string(i));
  sequence.push_back(list);
  sequence.push_back("photo");
  for (int i = 1; i <= 10; ++i) sequence.push_back("b" + std::to_string(i) + " " + std::string(700, 'y'));
  BotHarnessOptions options;
  options.configure = [&sequence](tessera::Bot& bot) {
    bot.AddPlugins({tessera::NewPlugin("mix")
                        .Command(
                            [&sequence](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                              for (const std::string& text : sequence) {
                                if (text == "photo") {
                                  ctx.AnswerPhoto("AgADphoto", "подпись");
                                } else {
                                  ctx.Answer(text);
                                }
                              }
                            },
                            "mix")
                        .Build()});
  };
  options.settings = [](tessera::BotSettings& s) {
    testsupport::UnpacedForTests(s);
    s.ChatQueue = 6;  // the messages that the 41 replies of !mix become
  };
  options.configure = [mix = options.configure](tessera::Bot& bot) {
    mix(bot);
    Register(bot);
  };
  BotHarness harness(options);
  // The first reply holds the chat while the others queue.
  harness.Api().SlowNext("sendMessage", 1, 300ms);
  harness.Api().PushUpdate({{"message", testsupport::FakeBotApi::TextMessage("!say a1", 1001, "Тест", -31)}});
  ASSERT_TRUE(harness.Api().WaitForRequests("sendMessage", 1, 10s));
  harness.Send("!mix", 1001, "Тест", -31);

  std::vector<std::string> want = {"a1"};
  want.insert(want.end(), sequence.begin(), sequence.begin() + 29);
  for (const std::string& piece : tessera::SplitText(list, true)) want.push_back(piece);
  want.push_back("подпись");
  want.insert(want.end(), sequence.end() - 10, sequence.end());
  const std::vector<std::string> accepted = harness.Api().AcceptedTexts(-31);
  EXPECT_EQ(ReplyParts(accepted), want);
  // a1 alone; a2..a30; the list's two pieces, each alone; the photo; the b's, five to a message.
  EXPECT_EQ(accepted.size(), 1u + 1u + 2u + 1u + 2u);
  EXPECT_EQ(accepted[0], "a1");
  for (const std::string& text : accepted) EXPECT_LE(tessera::ShownUnits(text, true), tessera::kMaxTextUnits);
  EXPECT_EQ(harness.Bot().ReplyStats().dropped, 0u);
  const auto photos = harness.Api().Requests("sendPhoto");
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(photos[0].body["caption"], "подпись") << "a photo's caption never carries others";
}

TEST(OutboxTest, StoredRepliesMergedIntoOneMessageAreAllMarkedSent) {
  auto store = std::make_shared<tessera::send::MemoryReplyStore>();
  BotHarnessOptions options;
  options.configure = [store](tessera::Bot& bot) {
    Register(bot);
    bot.SetReplyStore(store);
  };
  BotHarness harness(options);
  // The first reply holds the chat while the others queue and merge.
  harness.Api().SlowNext("sendMessage", 1, 300ms);
  harness.Api().PushUpdate({{"message", testsupport::FakeBotApi::TextMessage("!say a1", 1001, "Тест", -32)}});
  ASSERT_TRUE(harness.Api().WaitForRequests("sendMessage", 1, 10s));
  harness.Send("!many 8", 1001, "Тест", -32);

  std::vector<std::string> want = {"a1"};
  for (const std::string& r : Numbered(8)) want.push_back(r);
  EXPECT_EQ(ReplyParts(harness.Api().AcceptedTexts(-32)), want);
  EXPECT_GE(harness.Bot().ReplyStats().mergedMessages, 1u);
  // Every stored reply a merged message covered is removed with it, not only its last.
  size_t depth = 1;
  for (int i = 0; i < 500 && depth != 0; ++i) {
    depth = store->Stats().value.depth;
    if (depth != 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(depth, 0u);
}

TEST(OutboxTest, AMergedMessageTheBotApiCannotParseComesAgainAsPlainTextWithItsMentions) {
  BotHarness harness(Register);
  harness.Api().SlowNext("sendMessage", 1, 300ms);
  harness.Api().PushUpdate({{"message", testsupport::FakeBotApi::TextMessage("!say first", 1001, "Тест", -71)}});
  ASSERT_TRUE(harness.Api().WaitForRequests("sendMessage", 1, 10s));
  harness.Api().FailNext("sendMessage", 1, 400,
                         "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 3");
  harness.Send("!many 3", 1001, "Тест", -71);

  EXPECT_EQ(harness.Api().AcceptedTexts(-71), (std::vector<std::string>{"first", "Тест: r1\n\nТест: r2\n\nТест: r3"}));
  const auto sends = harness.Api().Requests("sendMessage");
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[1].body["parse_mode"], "Markdown");
  EXPECT_FALSE(sends[2].body.contains("parse_mode"));
  nlohmann::json links = nlohmann::json::array();
  for (int offset : {0, 10, 20}) {
    links.push_back({{"type", "text_link"}, {"offset", offset}, {"length", 4}, {"url", "tg://user?id=1001"}});
  }
  EXPECT_EQ(sends[2].body["entities"], links);
  EXPECT_NE(ReadFile(harness.LogDir() / "main.log").find("its 3 replies sent again as plain text"), std::string::npos);
  const tessera::ReplyStats stats = harness.Bot().ReplyStats();
  EXPECT_EQ(stats.sent, 4u);
  EXPECT_EQ(stats.mergedMessages, 1u);
  EXPECT_EQ(stats.mergedReplies, 3u);
  // The queue's own registration carries the merged counts to /metrics.
  tessera::MetricsRegistry registry;
  harness.Bot().RegisterMetrics(registry);
  const std::string page = registry.Render();
  EXPECT_NE(page.find("\ntessera_replies_merged_messages_total 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\ntessera_replies_merged_total 3\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\ntessera_replies_sent_total 4\n"), std::string::npos) << page;
}

}  // namespace
