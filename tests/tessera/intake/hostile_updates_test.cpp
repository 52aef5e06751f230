// Hostile updates, each between two ordinary neighbours, served by the fake
// Bot API to a polling bot and posted to the webhook server: nesting far
// past the bound, update/user/chat ids no Telegram issues, missing fields.
// The neighbours are answered, the hostile one refused with one short line
// (or handled without a reply), and nothing is left for a restart to meet.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "tessera/intake/poll.h"
#include "tessera/intake/webhook/webhook_server.h"
#include "tessera/ops/logger.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBotApi;

// Far past the 64 levels the refusals name. At 6 bytes a level DeepText comes to about 600 kB,
// still inside the webhook's body limit.
constexpr size_t kDeep = 100000;
// The webhook's body limit (1 MB) holds fewer levels of a long one.
constexpr size_t kDeepWebhookReply = 20000;

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Built by repetition, not recursion, so the depth costs the test no stack: 2 levels of "[" and
// "]" around "0" give "[[0]]".
std::string Nested(size_t levels, const std::string& open, const std::string& close, const std::string& inner) {
  return Repeat(open, levels) + inner + Repeat(close, levels);
}

// An update of "!echo hostile" from user 3003 in chat 3003, with its parts
// replaced as a case says.
struct Parts {
  std::string updateId;  // empty: the id it is served under
  std::string from = R"({"id":3003,"is_bot":false,"first_name":"Злой"})";
  std::string chat = R"({"id":3003,"type":"private"})";
  std::string text = R"("!echo hostile")";
  std::string extra;  // more members of the message, each with a leading comma
};

// Pasted together as text, so a number stays spelled as the case wrote it, even one no int64_t
// holds. The parts are raw JSON: a string brings its own quotes, and an empty from or chat leaves
// the whole member out.
std::string UpdateJson(int64_t id, const Parts& p) {
  std::string message = R"({"message_id":77,"date":1)";
  if (!p.from.empty()) message += R"(,"from":)" + p.from;
  if (!p.chat.empty()) message += R"(,"chat":)" + p.chat;
  message += R"(,"text":)" + p.text + p.extra + "}";
  return R"({"update_id":)" + (p.updateId.empty() ? std::to_string(id) : p.updateId) + R"(,"message":)" + message + "}";
}

struct Case {
  std::string name;
  // Called when a test runs, so the table holds no huge strings; the webhook test passes true to
  // get a body that fits its limit.
  std::function<Parts(bool webhook)> parts;
  // The reason its one log line gives; empty: handled like any other update.
  std::string refusal{};
  std::string idShown{};  // the id as the line names it, when it is no usable one
  bool answered = false;  // handled and answered (in its own chat)
  bool debug = false;     // DEBUG and the request log on
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row by its name instead
// of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"DeepText",
       [](bool) {
         Parts p;
         // The depth stands where a string belongs, and the reason expected is the nesting, not
         // the wrong type.
         p.text = Nested(kDeep, R"({"a":)", "}", "1");
         return p;
       },
       "nesting deeper than 64 levels"},
      {"DeepReply",
       [](bool webhook) {
         Parts p;
         // A level takes 36 bytes: 20000 of them make 720 kB, while 100000 would make 3.6 MB, over
         // the webhook's 1 MB.
         p.extra = R"(,"reply_to_message":)" +
                   Nested(webhook ? kDeepWebhookReply : kDeep, R"({"message_id":1,"reply_to_message":)", "}", "{}");
         return p;
       },
       "nesting deeper than 64 levels"},
      {"DeepUnknownFieldWithRequestLog",
       [](bool) {
         Parts p;
         // About 200 kB of arrays in an extra member; with debug on, the log must still give the
         // reason once and stay under 20000 bytes.
         p.extra = R"(,"x_unknown":)" + Nested(kDeep, "[", "]", "0");
         return p;
       },
       "nesting deeper than 64 levels", "", false, true},
      {"MaxInt64UpdateId",
       [](bool) {
         Parts p;
         // INT64_MAX itself fits an int64_t, so the reason differs from the next two rows: the
         // offset that confirms an update is its id + 1, which would overflow here.
         p.updateId = "9223372036854775807";
         return p;
       },
       "update_id missing or out of range", "9223372036854775807"},
      {"UpdateId2Pow63",
       [](bool) {
         Parts p;
         // One past INT64_MAX; forced into an int64_t it would wrap to INT64_MIN, and the next
         // row's 2^64 - 1 to -1.
         p.updateId = "9223372036854775808";
         return p;
       },
       "json: update_id out of range", "9223372036854775808"},
      {"UpdateId2Pow64Minus1",
       [](bool) {
         Parts p;
         p.updateId = "18446744073709551615";
         return p;
       },
       "json: update_id out of range", "18446744073709551615"},
      {"UserId2Pow63",
       [](bool) {
         Parts p;
         p.from = R"({"id":9223372036854775808,"first_name":"A"})";
         return p;
       },
       "json: id out of range"},
      {"UserId2Pow64Minus1",
       [](bool) {
         Parts p;
         p.from = R"({"id":18446744073709551615,"first_name":"A"})";
         return p;
       },
       "json: id out of range"},
      {"UserId1e19",
       [](bool) {
         Parts p;
         // Written as a floating-point number, between 2^63 (about 9.22e18) and 2^64 (about
         // 1.84e19). Converting such a double to int64_t is undefined behaviour in C++, so the
         // range has to be checked first.
         p.from = R"({"id":1e19,"first_name":"A"})";
         return p;
       },
       "json: id out of range"},
      {"ChatId1e30",
       [](bool) {
         Parts p;
         p.chat = R"({"id":-1e30,"type":"group"})";
         return p;
       },
       "json: id out of range"},
      {"UserIdPast2Pow53",
       [](bool) {
         Parts p;
         // 2^53 fits an int64_t, so it passes the JSON reading and meets the bound on from.id,
         // whose reason names the field and the value.
         p.from = R"({"id":9007199254740992,"first_name":"A"})";
         return p;
       },
       "from.id 9007199254740992 out of range"},
      {"NegativeUserId",
       [](bool) {
         Parts p;
         p.from = R"({"id":-5,"first_name":"A"})";
         return p;
       },
       "from.id -5 out of range"},
      {"ChatIdMaxInt64",
       [](bool) {
         Parts p;
         p.chat = R"({"id":9223372036854775807,"type":"private"})";
         return p;
       },
       "chat.id 9223372036854775807 out of range"},
      {"NoChat",
       [](bool) {
         Parts p;
         // The update still goes through, but with no chat there is nowhere to answer, so the
         // neighbours' two replies are the whole count.
         p.chat.clear();
         return p;
       },
       ""},
      {"NoSender",
       [](bool) {
         Parts p;
         p.from.clear();
         return p;
       },
       ""},
      {"NulInFirstName",
       [](bool) {
         Parts p;
         // In a raw string this is the six-character JSON escape, so the body holds no NUL byte;
         // the name has one after decoding, and the command is still answered.
         p.from = R"({"id":3003,"is_bot":false,"first_name":"x\u0000y"})";
         return p;
       },
       "", "", true},
  };
  return cases;
}

// Steps by one, so overlapping matches count too: "aa" is in "aaa" twice. The callers skip an
// empty refusal, which would match at every position.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HostileUpdatesTest : public testing::TestWithParam<Case> {};

TEST_P(HostileUpdatesTest, PollingAnswersTheNeighboursAndConfirmsTheHostileOne) {
  const Case& c = GetParam();
  FakeBotApi api;
  const std::filesystem::path dir = testsupport::FreshTempDir("tessera-hostile");
  {
    // This block ends the bot before its log is read and the directory removed; api, declared
    // outside, outlives it.
    tessera::BotSettings s = testsupport::SettingsFor(api, dir);
    s.Debug = c.debug;
    s.UseRequestLogger = c.debug;
    std::unique_ptr<tessera::Bot> bot = tessera::NewBot(s);
    bot->Poller().SetTimings(0, 10s);
    bot->AddPlugins({*tessera::NewPlugin("echo")
                          .Command([](const tessera::MsgContext& ctx,
                                      const tessera::DatabaseContext&) { ctx.Answer("echo " + ctx.Text); },
                                   "echo")
                          .Build()});
    api.PushText("!echo before", 1001);
    // Read before the push, so that the id served under and the one in the JSON agree unless the
    // case replaces it.
    const int64_t hostile = api.NextUpdateId();
    api.PushRawUpdate(hostile, UpdateJson(hostile, c.parts(false)));
    const int64_t after = api.PushText("!echo after", 2002);
    // Bounded, so an offset held back by the hostile update fails the check below instead of
    // looping for ever.
    for (int i = 0; i < 10 && bot->Poller().Offset() <= after; ++i) {
      bot->Poller().PollOnce();
      while (bot->DispatchOnce()) {
      }
      bot->WaitForIdle();
    }
    EXPECT_EQ(bot->Poller().Offset(), after + 1);
    // The offset goes out with the next poll: nothing is left for a restart.
    bot->Poller().PollOnce();
    // front() is evaluated only when the check fails, that is, when the list has an element.
    EXPECT_TRUE(api.Unconfirmed().empty()) << api.Unconfirmed().front().dump().substr(0, 200);
  }
  EXPECT_EQ(api.AcceptedTexts(1001), std::vector<std::string>{"echo before"});
  EXPECT_EQ(api.AcceptedTexts(2002), std::vector<std::string>{"echo after"});
  // Counts replies to any chat, so one sent to a wrong chat fails here even when the lists above
  // are right.
  EXPECT_EQ(api.RequestCount("sendMessage"), c.answered ? 3u : 2u) << "no reply to chat 0 nor to a wrapped id";
  if (c.answered) {
    EXPECT_EQ(api.AcceptedTexts(3003), std::vector<std::string>{"echo hostile"});
  }
  const std::string log = testsupport::ReadText(dir / "main.log");
  if (!c.refusal.empty()) {
    EXPECT_EQ(Count(log, c.refusal), 1u) << log.substr(0, 2000);
    if (!c.idShown.empty()) {
      EXPECT_NE(log.find("update " + c.idShown + " "), std::string::npos) << log.substr(0, 2000);
    }
    // The line shows a short prefix of the bytes, not the whole update.
    EXPECT_LT(log.size(), 20000u);
  }
  std::filesystem::remove_all(dir);
}

// Records what the webhook hands on; every update finishes at once.
struct Submitted {
  std::mutex mu;
  std::vector<int64_t> ids;  // guarded by mu
  // The lambda holds this, so the Submitted must outlive the server that calls it.
  tessera::SubmitUpdate Fn() {
    return [this](tessera::SharedUpdate update, std::function<void()> onFinished) -> utils::Status {
      {
        // The server runs two threads; the lock is dropped before onFinished, so the callback does
        // not run under it.
        std::lock_guard lock(mu);
        ids.push_back(update->UpdateID);
      }
      onFinished();
      return utils::Ok();
    };
  }
};

TEST_P(HostileUpdatesTest, WebhookHandsOnTheNeighboursAndAnswersTheHostileOne200) {
  const Case& c = GetParam();
  const std::filesystem::path dir = testsupport::FreshTempDir("tessera-hostile-hook");
  std::unique_ptr<tessera::Logger> logger = tessera::CreateLogger();
  logger->Level(tessera::DEBUG).OpenFile((dir / "main.log").string());
  Submitted submitted;
  tessera::WebhookServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.path = "/hook";
  o.secret = "s3cret";
  o.threads = 2;
  auto [server, err] = tessera::WebhookServer::Start(o, submitted.Fn(), *logger);
  ASSERT_FALSE(err) << err->Message();
  httplib::Client client("127.0.0.1", server->Port());
  client.set_read_timeout(20s);
  const httplib::Headers secret{{"X-Telegram-Bot-Api-Secret-Token", "s3cret"}};
  Parts ordinary;
  // Posted one after another, each waiting for its answer, so the ids are recorded in order
  // despite the two threads.
  for (const auto& [id, body] : std::vector<std::pair<int64_t, std::string>>{
           {1, UpdateJson(1, ordinary)}, {2, UpdateJson(2, c.parts(true))}, {3, UpdateJson(3, ordinary)}}) {
    SCOPED_TRACE(id);
    auto res = client.Post("/hook", secret, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << "a refused update answered otherwise would come again";
  }
  server->Stop();
  {
    std::lock_guard lock(submitted.mu);
    const bool handedOn = c.refusal.empty();
    EXPECT_EQ(submitted.ids, handedOn ? (std::vector<int64_t>{1, 2, 3}) : (std::vector<int64_t>{1, 3}));
  }
  const std::string log = testsupport::ReadText(dir / "main.log");
  if (!c.refusal.empty()) {
    EXPECT_EQ(Count(log, c.refusal), 1u) << log.substr(0, 2000);
    if (!c.idShown.empty()) {
      EXPECT_NE(log.find("update " + c.idShown + " "), std::string::npos) << log.substr(0, 2000);
    }
    // The deep bodies posted here run from about 200 kB to 720 kB, so a log line that echoed a
    // whole one would break this bound.
    EXPECT_LT(log.size(), 20000u);
  }
  std::filesystem::remove_all(dir);
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, HostileUpdatesTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
