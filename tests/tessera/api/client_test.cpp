// The Bot API client against the fake Bot API: request bodies of the replies,
// error texts, the request log. getUpdates has tests of its own (poll_test).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "tessera/api/api_call.h"
#include "tessera/api/client.h"
#include "tessera/intake/poll.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"

namespace {

using namespace std::chrono_literals;

// Runs a bot against a fake Bot API server and checks the requests it recorded, the results and
// errors the calls return, and the log files the bot wrote. Build makes the bot and its log
// directory before each test, and a test that needs other settings calls it again. Replies go out
// through a context from ContextInChat, and the tests call WaitForIdle before they look at what
// the server received. The decoding test at the end needs neither bot nor server: it hands
// response bodies straight to Client::Decode and compares two ways of decoding them.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override { Build(false, false); }
  // The bot goes first because its log files live in dir_.
  void TearDown() override {
    bot_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Replaces the bot and its directory, so logs start empty, while api_ stays and keeps the
  // requests it has recorded. An empty apiURL means the address of api_; the token is that of api_
  // in either case.
  void Build(bool debug, bool requestLog, std::string apiURL = "") {
    bot_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    std::string pattern = (std::filesystem::temp_directory_path() / "tessera-client.XXXXXX").string();
    // mkdtemp writes the final name over the X characters in pattern itself, which is why dir_ is
    // set from pattern only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    tessera::BotSettings s;
    s.Token = api_.Token();
    s.ApiURL = apiURL.empty() ? api_.BaseURL() : apiURL;
    s.Prefixes = {"!"};
    s.LoggerBasePath = dir_.string();
    s.Debug = debug;
    s.UseRequestLogger = requestLog;
    testsupport::UnpacedForTests(s);
    bot_ = tessera::NewBot(s);
  }

  // A file that does not exist reads as an empty string, just like an empty one.
  std::string ReadLog(const char* name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The update holds nothing but a message with a chat id, which is enough for replies to be
  // addressed. The context gets a bare pointer to the bot, so it must not be used after Build has
  // replaced bot_.
  tessera::MsgContext ContextInChat(int64_t chatId) {
    tessera::Update u;
    u.Message.emplace().Chat.emplace().ID = chatId;
    return tessera::ContextOf(std::make_shared<const tessera::Update>(std::move(u)), bot_.get(), nullptr);
  }

  testsupport::FakeBotApi api_;
  std::filesystem::path dir_;
  std::unique_ptr<tessera::Bot> bot_;
};

TEST_F(ClientTest, ReplyBodies) {
  auto ctx = ContextInChat(-100500);
  ctx.Answer("*жирный* <b> & c");
  ctx.Error(utils::Error("record not found"));
  ctx.AnswerPhoto("AgADphoto", "подпись");
  ctx.AnswerPhoto("AgADphoto", "");
  // The replies must all have arrived before the list is read, and the checks below rely on them
  // arriving in the order of the calls.
  bot_->WaitForIdle();
  auto r = api_.Requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].method, "sendMessage");
  EXPECT_EQ(r[0].body,
            (nlohmann::json{{"chat_id", -100500}, {"parse_mode", "Markdown"}, {"text", "*жирный* <b> & c"}}));
  EXPECT_EQ(r[0].raw,
            "{\"chat_id\":-100500,\"parse_mode\":\"Markdown\",\"text\":\"*жирный* \\u003cb\\u003e \\u0026 c\"}\n");
  // Error texts go without parse_mode, so characters that mean something in Markdown are not
  // interpreted in them.
  EXPECT_EQ(r[1].body, (nlohmann::json{{"chat_id", -100500}, {"text", "record not found"}}));
  EXPECT_EQ(r[2].method, "sendPhoto");
  EXPECT_EQ(r[2].body, (nlohmann::json{{"caption", "подпись"},
                                       {"chat_id", -100500},
                                       {"has_spoiler", false},
                                       {"parse_mode", "Markdown"},
                                       {"photo", "AgADphoto"},
                                       {"show_caption_above_media", false}}));
  // An empty caption is left out of the body rather than sent as an empty string.
  EXPECT_FALSE(r[3].body.contains("caption"));
}

TEST_F(ClientTest, ErrorTemplate) {
  // In the template %s takes the message and %% becomes a single percent sign. The message itself
  // is inserted untouched: the %s and %d inside "100% %s %d" must come out as they went in.
  struct Case {
    std::string tmpl, message, want;
  } cases[] = {
      {"%s", "boom", "boom"},
      {"До %s после", "boom", "До boom после"},
      {"Ошибка!\n\n%s", "100% %s %d", "Ошибка!\n\n100% %s %d"},
      {"100%% сломано: %s", "x", "100% сломано: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    bot_->ErrorTemplate(c.tmpl);
    // Requests pile up over the rounds of this loop, so each round checks for exactly one more
    // than before.
    const size_t before = api_.RequestCount("sendMessage");
    ContextInChat(1).Error(utils::Error(c.message));
    bot_->WaitForIdle();
    auto sent = api_.Requests("sendMessage");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().body["text"], c.want);
    EXPECT_FALSE(sent.back().body.contains("parse_mode"));
  }
}

TEST_F(ClientTest, RequestLogLineHidesTheTokenAndHasNoLineBreak) {
  // The request log needs both flags; NoRequestLogWithoutDebug covers the case with only the
  // second.
  Build(true, true);
  tessera::SendMessageP p;
  p.ChatID = 3;
  p.Text = "две\nстроки";
  auto [sent, err] = bot_->SendMessage(p);
  ASSERT_FALSE(err);
  EXPECT_EQ(sent.Text, "две\nстроки");
  api_.PushText("!work");
  auto [updates, pollErr] = bot_->Updates();
  ASSERT_FALSE(pollErr);
  ASSERT_EQ(updates.size(), 1u);

  const std::string log = ReadLog("requests.log");
  EXPECT_EQ(log.find(api_.Token()), std::string::npos);
  EXPECT_EQ(ReadLog("main.log").find(api_.Token()), std::string::npos);
  std::istringstream lines(log);
  std::string line;
  int posts = 0, updateLines = 0;
  while (std::getline(lines, line)) {
    if (line.find("POST ") != std::string::npos) {
      ++posts;
      if (line.find("sendMessage") != std::string::npos) {
        // The line break in the text has to appear as a backslash and n. A real one would split
        // the entry, and getline would never see the whole body on one line.
        EXPECT_NE(
            line.find("] POST " + api_.BaseURL() + "/bot<TOKEN>/sendMessage {\"chat_id\":3,\"text\":\"две\\nстроки\"}"),
            std::string::npos)
            << line;
        // The body is sent with a line feed at its end, which must not reach the log.
        EXPECT_EQ(line.back(), '}');
      }
    }
    if (line.find("UPDATE {") != std::string::npos) ++updateLines;
  }
  // One POST is the sendMessage and the other the poll made by Updates, which brought the single
  // update counted below.
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(updateLines, 1);
}

TEST_F(ClientTest, NoRequestLogWithoutDebug) {
  Build(false, true);
  ContextInChat(1).Answer("x");
  bot_->WaitForIdle();
  // This holds whether the file is empty or was never created.
  EXPECT_EQ(ReadLog("requests.log"), "");
}

TEST_F(ClientTest, ErrorTexts) {
  // Each script sets up the answer to the next sendMessage only, so it has to run right before the
  // call. A refusal by the API reads as the code in brackets and the description, with 0 where the
  // answer has no code.
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string want;  // exact text, or empty: a decoding error
  } cases[] = {
      {"ok false with code", [&] { api_.FailNext("sendMessage", 1, 400, "Bad Request: chat not found"); },
       "[400] Bad Request: chat not found"},
      {"ok false without code", [&] { api_.RawNext("sendMessage", 1, R"({"ok":false,"description":"nope"})"); },
       "[0] nope"},
      {"result true", [&] { api_.RawNext("sendMessage", 1, R"({"ok":true,"result":true})"); }, ""},
      {"no envelope", [&] { api_.RawNext("sendMessage", 1, "<html>Not here</html>", 404); }, ""},
      {"ok is a string", [&] { api_.RawNext("sendMessage", 1, R"({"ok":"yes","result":{}})"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    tessera::SendMessageP p;
    p.ChatID = 1;
    p.Text = "t";
    auto [sent, err] = bot_->SendMessage(p);
    ASSERT_TRUE(err);
    if (!c.want.empty()) {
      EXPECT_EQ(err->Message(), c.want);
    } else {
      EXPECT_FALSE(err->Message().empty());
      // A leading bracket would make a decoding error look like a refusal with a code.
      EXPECT_NE(err->Message().front(), '[');
    }
    EXPECT_EQ(err->Message().find(api_.Token()), std::string::npos);
  }
}

TEST_F(ClientTest, TransportErrorDoesNotShowTheToken) {
  // Retried within the test bot's short budget, then given up.
  // A port on 127.0.0.1 where nothing listens.
  testsupport::FakeBotApi gone;
  const std::string url = gone.BaseURL();
  gone.Stop();
  Build(false, false, url);
  auto [me, err] = bot_->GetMe();
  ASSERT_TRUE(err);
  // Build gave the bot the token of api_ even though it talks to the other address, so this is the
  // token to look for.
  EXPECT_EQ(err->Message().find(api_.Token()), std::string::npos);
}

TEST_F(ClientTest, GetMe) {
  auto [me, err] = bot_->GetMe();
  ASSERT_FALSE(err);
  EXPECT_TRUE(me.IsBot);
  // A call without parameters still sends an empty object.
  EXPECT_EQ(api_.Requests("getMe").at(0).raw, "{}\n");
}

// request hands back a result object as it is, a list or a bare true under "data";
// the calls built on the client read the result as it came.
TEST_F(ClientTest, RequestWrapsWhatIsNoObjectTheCallsDoNot) {
  auto [me, meErr] = bot_->request("getMe", tessera::NO_PARAMS);
  ASSERT_FALSE(meErr);
  EXPECT_TRUE(me.value("is_bot", false));
  auto [set, setErr] = bot_->request("setMyCommands", {{"commands", nlohmann::json::array()}});
  ASSERT_FALSE(setErr) << setErr->Message();
  EXPECT_EQ(set, (nlohmann::json{{"data", true}}));
  // With a timeout of 0 the server need not hold the request open, and as no update was pushed the
  // list is empty.
  auto [updates, updatesErr] = bot_->request("getUpdates", {{"timeout", 0}});
  ASSERT_FALSE(updatesErr);
  EXPECT_EQ(updates, (nlohmann::json{{"data", nlohmann::json::array()}}));
  // Call leaves the result unwrapped, so the same true that request puts under "data" arrives bare
  // here.
  tessera::ApiCall call = bot_->Sending().Call("setMyCommands", {{"commands", nlohmann::json::array()}});
  ASSERT_FALSE(call.err);
  EXPECT_EQ(call.result, true);
  EXPECT_FALSE(bot_->SetMyCommands({{"work", "работать"}})) << "a bare true is success";
}

TEST_F(ClientTest, AConflictIsSaidOnceAMinuteNamingBothCauses) {
  api_.FailNext(
      "getUpdates", 3, 409,
      "Conflict: can't use getUpdates method while webhook is active; use deleteWebhook to delete the webhook first");
  // The loop does not wait out the returned delays, so the three refused polls come close together
  // and only the first may write the conflict line.
  for (int i = 0; i < 3; ++i) {
    auto out = bot_->Poller().PollOnce();
    EXPECT_GT(out.wait, 0ms) << "backs off";
  }
  const std::string log = ReadLog("main.log");
  size_t lines = 0;
  // Counts the occurrences by searching again from one character past the last match.
  for (size_t at = log.find("409 Conflict"); at != std::string::npos; at = log.find("409 Conflict", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("a webhook is set for this token"), std::string::npos);
  EXPECT_NE(log.find("another process polls with the same token"), std::string::npos);
}

TEST_F(ClientTest, SlowAnswerIsWaitedFor) {
  api_.SlowNext("sendMessage", 1, 300ms);
  tessera::SendMessageP p;
  p.ChatID = 1;
  p.Text = "t";
  EXPECT_FALSE(bot_->SendMessage(p).err);
}

// getUpdates' elements passed over unparsed (CallOptions::passOver): each
// body decoded with the option and without it tells the same error, the same
// elements too deep and the same result, but for the elements passed over,
// which are null and listed with their ids.
TEST(ClientDecodeTest, PassedOverElementsAreNullAndAllElseAsWithoutTheOption) {
  // Nothing is sent from here: Decode is given each response ready made, so the address is never
  // contacted.
  const tessera::Client client("123:secret", "http://127.0.0.1:1", nullptr);
  // 70 levels, enough to be too deep on its own wherever it is placed.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  // Ids 5 and 7 are the ones the passOver callback below accepts, and 6 is not. The blanks around
  // the 7 in known2 must not keep it from being recognised.
  const std::string known1 = R"({"update_id":5,"message":{"message_id":1,"text":"a"}})";
  const std::string fresh = R"({"update_id":6,"message":{"message_id":2,"text":"b"}})";
  const std::string known2 = R"({"update_id": 7 ,"message":{"message_id":3}})";
  using Passed = std::vector<std::pair<size_t, int64_t>>;
  // passed lists the index in the result array and the update_id of each element expected to be
  // skipped. An empty list means that the option changes nothing for that body.
  struct Case {
    std::string name;
    std::string body;
    Passed passed;
  };
  // In the first row the elements have ids 5, 6 and 7, so indexes 0 and 2 are passed over. With
  // repeated keys, 5 then 6 counts as 6 and is parsed, while 6 then 7 counts as 7 and is passed
  // over, which gives {1, 7}.
  const std::vector<Case> cases = {
      {"known ones passed, the rest parsed",
       R"({"ok":true,"result":[)" + known1 + "," + fresh + "," + known2 + "]}",
       {{0, 5}, {2, 7}}},
      {"an element too deep is never passed over",
       R"({"ok":true,"result":[{"update_id":5,"x":)" + deep + "}," + known2 + "]}",
       {{1, 7}}},
      {"an envelope too deep elsewhere", R"({"ok":true,"x":)" + deep + R"(,"result":[)" + known1 + "]}", {}},
      {"the last of two update_ids counts",
       R"({"ok":true,"result":[{"update_id":5,"update_id":6},{"update_id":6,"update_id":7}]})",
       {{1, 7}}},
      {"an escaped key may read as update_id", R"({"ok":true,"result":[{"update_id":9,"update\u005fid":5}]})", {}},
      {"an id that is no plain integer",
       R"({"ok":true,"result":[{"update_id":5.0},{"update_id":"5"},{"update_id":-5}]})",
       {}},
      {"a leading zero is no JSON", R"({"ok":true,"result":[{"update_id":05}]})", {}},
      {"a known element that does not parse", R"({"ok":true,"result":[{"update_id":5,"x":tru}]})", {}},
      {"a known element with a control character", "{\"ok\":true,\"result\":[{\"update_id\":5,\"x\":\"\x01\"}]}", {}},
      {"a refusal", R"({"ok":false,"error_code":409,"description":"Conflict","result":[)" + known1 + "]}", {}},
      {"two results", R"({"ok":true,"result":[)" + known1 + R"(],"result":[{"update_id":6}]})", {}},
      {"an escaped envelope key", R"({"ok":true,"res\u0075lt":[)" + known1 + "]}", {}},
      {"trailing text", R"({"ok":true,"result":[)" + known1 + "]} x", {}},
      {"no object", "[" + known1 + "]", {}},
      {"ok that is no boolean", R"({"ok":"yes","result":[)" + known1 + "]}", {}},
  };
  const auto answer = [](const std::string& body) {
    return utils::Result<tessera::HttpResponse>{tessera::HttpResponse{200, body, true}, utils::Ok()};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Passed passed = {{99, 99}};  // cleared by the call
    std::string raw;
    tessera::CallOptions options{.passOver = [](int64_t id) { return id == 5 || id == 7; }, .passedOver = &passed};
    const tessera::ApiCall with = client.Decode(answer(c.body), &raw, true, options);
    const tessera::ApiCall without = client.Decode(answer(c.body));
    // The raw text is handed out whole, also when elements were skipped or decoding failed.
    EXPECT_EQ(raw, c.body);
    EXPECT_EQ(passed, c.passed);
    // Fatal, because the messages are compared below by reading both errors.
    ASSERT_EQ(with.err.has_value(), without.err.has_value());
    if (with.err) {
      EXPECT_EQ(with.err->Message(), without.err->Message());
      EXPECT_EQ(with.err->Kind(), without.err->Kind());
    }
    EXPECT_EQ(with.api.has_value(), without.api.has_value());
    EXPECT_EQ(with.tooDeep, without.tooDeep);
    // The expected result is the full parse with the skipped elements set to null. Each id is
    // checked first, so a wrong index in the table shows up instead of blanking another element.
    nlohmann::json expected = without.result;
    for (const auto& [index, id] : c.passed) {
      // Fatal, because indexing a non-const JSON array past its end would extend it with nulls.
      ASSERT_LT(index, expected.size());
      EXPECT_EQ(expected[index]["update_id"], id);
      expected[index] = nullptr;
    }
    EXPECT_EQ(with.result, expected);
  }
}

}  // namespace
