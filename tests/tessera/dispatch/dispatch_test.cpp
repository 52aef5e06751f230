// Dispatch of one update: prefixes, command words, Text and Args, captions,
// middlewares for every update, callback payloads, failures of one task.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "tessera/api/json.h"
#include "tessera/dispatch/dispatcher.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"

namespace {

// What one executor saw, copied out of its context so that it can be compared after the task has
// ended. word is the label given to Recorder::For, not something parsed from the update.
struct Call {
  std::string word;
  std::string prefix;
  std::string text;
  std::vector<std::string> args;
  int64_t fromId = 0;
  bool hasMsg = false;
  // Every field counts, so an expected Call must also name the sender and say whether the context
  // had a message.
  bool operator==(const Call&) const = default;
};

// gtest finds this operator in the namespace of Call and prints mismatches with it. The quotes
// around each argument keep an empty one visible.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  os << "{" << c.word << " prefix=" << c.prefix << " text=" << c.text << " args=[";
  for (const auto& a : c.args) os << "'" << a << "'";
  return os << "] from=" << c.fromId << "}";
}

// Makes executors that note their calls. They hold a pointer to the Recorder, which the tests
// declare after the bot and so destroy before it; that works because Dispatch returns only once
// the bot is idle.
class Recorder {
 public:
  tessera::CommandExecutor For(std::string word) {
    return [this, word](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
      std::lock_guard lock(mu_);
      calls_.push_back({word, ctx.Prefix, ctx.Text, ctx.Args, ctx.FromID, ctx.Msg != nullptr});
    };
  }
  std::vector<Call> Take() {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    // Swapping leaves the recorder empty, so a second Take in the same test returns only what ran
    // since the first.
    out.swap(calls_);
    // Tasks may finish in any order, so the calls are sorted by label to compare with a fixed
    // list. Calls with equal labels would have no fixed order; give each executor of a test its
    // own.
    std::sort(out.begin(), out.end(), [](const Call& a, const Call& b) { return a.word < b.word; });
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

struct DispatchBot {
  explicit DispatchBot(std::vector<std::string> prefixes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessera-dispatch.XXXXXX").string();
    // mkdtemp writes the real name over the X's in place, so pattern is the directory's path only
    // after this call. EXPECT is used because ASSERT returns from the function, which gtest does
    // not support in a constructor.
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    tessera::BotSettings s;
    s.LoggerBasePath = dir.string();
    s.Prefixes = std::move(prefixes);
    s.ApiURL = "http://127.0.0.1:9";  // never reached: the executors do not reply
    testsupport::UnpacedForTests(s);
    bot = tessera::NewBot(s);
  }
  ~DispatchBot() {
    // The bot goes first, since it keeps its log in the directory removed next.
    bot.reset();
    std::filesystem::remove_all(dir);
  }
  void Dispatch(const nlohmann::json& update) {
    auto u = std::make_shared<tessera::Update>();
    // MapToStruct returns an error, so false means the JSON was decoded. A failure here leaves
    // only this method, and the test goes on with nothing dispatched.
    ASSERT_FALSE(tessera::MapToStruct(update, *u));
    bot->Dispatcher().Dispatch(std::move(u), nullptr);
    // Commands and asynchronous middlewares run as tasks. Without this wait a test could read the
    // recorder before they have written to it.
    bot->WaitForIdle();
  }
  std::filesystem::path dir;
  std::unique_ptr<tessera::Bot> bot;
};

// The sender is 55, the fromId that the expected calls name.
nlohmann::json Text(const std::string& text) {
  return {{"update_id", 1}, {"message", testsupport::FakeBotApi::TextMessage(text, 55)}};
}

// Whitespace around the message, Unicode spaces included, and after the prefix is dropped. A word
// matches as the beginning of what follows, case-sensitively, so "!workers" runs "work" with the
// text "ers". Prefixes are tried in list order: with "!" before "!!", "!!work" leaves "!work",
// which matches nothing.
TEST(DispatchTest, CommandTable) {
  struct Case {
    std::vector<std::string> prefixes;
    nlohmann::json update;
    // Args are the text split at each single space: "10  20" gives "10", "" and "20", while a tab
    // does not split. An empty text gives no arguments, not one empty one. An empty list means
    // that no command may run, as for an edited message or one without text.
    std::vector<Call> want;
  };
  const std::vector<std::string> bang{"!"};
  const Case cases[] = {
      {bang, Text("!work"), {{"work", "!", "", {}, 55, true}}},
      {bang, Text(" \t!work \n"), {{"work", "!", "", {}, 55, true}}},
      {bang, Text("\u00a0\u3000!work\u2003\u2029"), {{"work", "!", "", {}, 55, true}}},
      {bang, Text("! work"), {{"work", "!", "", {}, 55, true}}},
      {bang, Text("!work 10 20"), {{"work", "!", "10 20", {"10", "20"}, 55, true}}},
      {bang, Text("!work 10  20"), {{"work", "!", "10  20", {"10", "", "20"}, 55, true}}},
      {bang, Text("!work a\tb"), {{"work", "!", "a\tb", {"a\tb"}, 55, true}}},
      {bang, Text("!workers"), {{"work", "!", "ers", {"ers"}, 55, true}}},
      {bang, Text("!Work"), {}},
      {bang, Text("work"), {}},
      {bang, Text("!о группе"), {{"о группе", "!", "", {}, 55, true}}},
      {bang,
       {{"update_id", 2}, {"message", testsupport::FakeBotApi::PhotoMessage("!uploadPhoto", {"f1", "f2"}, 55)}},
       {{"uploadPhoto", "!", "", {}, 55, true}}},
      {{"!", "!!"}, Text("!!work"), {}},
      {{"!", ""}, Text("work"), {{"work", "", "", {}, 55, true}}},
      {bang, {{"update_id", 3}, {"edited_message", testsupport::FakeBotApi::TextMessage("!work", 55)}}, {}},
      {bang, {{"update_id", 4}, {"message", {{"message_id", 1}, {"chat", {{"id", 5}, {"type", "private"}}}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update.dump());
    // The prefixes are part of the settings a bot is made from, so each case needs a bot of its
    // own.
    DispatchBot b(c.prefixes);
    Recorder rec;
    b.bot->AddPlugins({tessera::NewPlugin("p")
                           .Command(rec.For("work"), "work")
                           .Command(rec.For("о группе"), "о группе")
                           .Command(rec.For("uploadPhoto"), "uploadPhoto")
                           .Build()});
    b.Dispatch(c.update);
    EXPECT_EQ(rec.Take(), c.want);
  }
}

TEST(DispatchTest, EveryMatchingWordOfEveryPluginRuns) {
  DispatchBot b({"!"});
  Recorder rec;
  b.bot->AddPlugins({tessera::NewPlugin("a").Command(rec.For("a:work"), "work").Command(rec.For("a:wo"), "wo").Build(),
                     tessera::NewPlugin("b").Command(rec.For("b:work"), "work").Build()});
  // Both "work" and the shorter "wo" begin this text, and one match does not end the search. Each
  // command gets what is left after its own word, so "wo" receives "rk x".
  b.Dispatch(Text("!work x"));
  auto calls = rec.Take();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].word, "a:wo");
  EXPECT_EQ(calls[0].text, "rk x");
  EXPECT_EQ(calls[1].word, "a:work");
  EXPECT_EQ(calls[2].word, "b:work");
}

TEST(DispatchTest, MiddlewaresSeeEveryUpdate) {
  DispatchBot b({"!"});
  Recorder rec;
  b.bot->AddPlugins({tessera::NewPlugin("p").Command(rec.For("work"), "work").Build()});
  b.bot->AddMiddleware({tessera::NewMiddleware("sync").SetExecutor(rec.For("mw-sync")).Build(),
                        tessera::NewMiddleware("async").SetAsync(true).SetExecutor(rec.For("mw-async")).Build()});
  b.Dispatch({{"update_id", 3}, {"edited_message", testsupport::FakeBotApi::TextMessage("!work", 55)}});
  // An edited message reaches the middlewares with no Msg and a sender of 0, and runs no command.
  EXPECT_EQ(rec.Take(), (std::vector<Call>{{"mw-async", "", "", {}, 0, false}, {"mw-sync", "", "", {}, 0, false}}));
  b.Dispatch(Text("!work"));
  // For a new message the middlewares get the sender and Msg, but prefix and text stay empty:
  // those are filled in for the command that matched.
  EXPECT_EQ(rec.Take(), (std::vector<Call>{{"mw-async", "", "", {}, 55, true},
                                           {"mw-sync", "", "", {}, 55, true},
                                           {"work", "!", "", {}, 55, true}}));
}

// The update is decoded once and shared: every context made for it (a
// middleware's, each command's task) points at that one record and its message,
// and none holds it once the tasks have ended.
TEST(DispatchTest, EveryContextSharesTheOneUpdate) {
  DispatchBot b({"!"});
  std::mutex mu;
  // Raw pointers, so that the record itself holds no reference and cannot disturb the use count
  // checked at the end.
  std::vector<std::pair<const tessera::Update*, const tessera::Message*>> seen;
  auto record = [&](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
    std::lock_guard lock(mu);
    seen.emplace_back(ctx.Update.get(), ctx.Msg);
  };
  b.bot->AddPlugins({tessera::NewPlugin("p").Command(record, "work").Command(record, "wo").Build()});
  b.bot->AddMiddleware({tessera::NewMiddleware("sync").SetExecutor(record).Build(),
                        tessera::NewMiddleware("async").SetAsync(true).SetExecutor(record).Build()});
  auto update = std::make_shared<tessera::Update>();
  ASSERT_FALSE(tessera::MapToStruct(Text("!work"), *update));
  // Dispatched directly, not through DispatchBot::Dispatch, because the test needs its own
  // reference to compare addresses and count owners.
  const tessera::SharedUpdate shared = update;
  b.bot->Dispatcher().Dispatch(shared, nullptr);
  b.bot->WaitForIdle();
  // Two middlewares and the two commands, as "wo" also begins "work".
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& [u, msg] : seen) {
    EXPECT_EQ(u, shared.get());
    EXPECT_EQ(msg, &*shared->Message);
  }
  EXPECT_EQ(shared.use_count(), 2) << "a context outlived its task";  // shared and update
}

// Regression: a message without a sender ran commands as the player with
// Telegram id 0, a row every such sender shared; messages sent on behalf of a
// chat would all share the service account's row in the same way.
TEST(DispatchTest, MessageWithoutAPlayerOfItsOwnRunsNoCommand) {
  DispatchBot b({"!"});
  Recorder rec;
  b.bot->AddPlugins({tessera::NewPlugin("p").Command(rec.For("work"), "work").Build()});
  b.bot->AddMiddleware({tessera::NewMiddleware("mw").SetExecutor(rec.For("mw")).Build()});
  nlohmann::json noSender = testsupport::FakeBotApi::TextMessage("!work", 55);
  noSender.erase("from");
  nlohmann::json onBehalf = testsupport::FakeBotApi::TextMessage("!work", 1087968824);  // the anonymous admin
  onBehalf["sender_chat"] = {{"id", -1001}, {"type", "supergroup"}, {"title", "Группа"}};
  b.Dispatch({{"update_id", 4}, {"message", noSender}});
  // The middleware still sees the message, with 0 for the missing sender; only the command is held
  // back.
  EXPECT_EQ(rec.Take(), (std::vector<Call>{{"mw", "", "", {}, 0, true}}));
  b.Dispatch({{"update_id", 5}, {"message", onBehalf}});
  // Here from is present and reaches the middleware, yet the command does not run, as the message
  // also names a sender_chat.
  EXPECT_EQ(rec.Take(), (std::vector<Call>{{"mw", "", "", {}, 1087968824, true}}));
}

TEST(DispatchTest, CallbackDataStartsThePayloadsItBeginsWith) {
  DispatchBot b({"!"});
  Recorder rec;
  b.bot->AddPlugins({tessera::NewPlugin("cb")
                         .Command(rec.For("work"), "work")
                         .Payload(rec.For("ab"), "ab")
                         .Payload(rec.For("abd"), "abd")
                         .Payload(rec.For("b"), "b")
                         .Build()});
  // "abc" begins with "ab" only: "abd" differs in its third letter, and "b" occurs in the data but
  // not at its start. The context carries neither the sender nor the remaining "c".
  b.Dispatch({{"update_id", 9},
              {"callback_query", {{"id", "q"}, {"from", {{"id", 55}, {"first_name", "x"}}}, {"data", "abc"}}}});
  EXPECT_EQ(rec.Take(), (std::vector<Call>{{"ab", "", "", {}, 0, false}}));
}

TEST(DispatchTest, UpdateListenerRunsForEveryUpdate) {
  DispatchBot b({"!"});
  Recorder rec;
  b.bot->AddPlugins(
      {tessera::NewPlugin("l").Command(rec.For("work"), "work").UpdateListener(rec.For("listener")).Build()});
  // A channel post with a command's text runs the listener but not the command.
  b.Dispatch({{"update_id", 3}, {"channel_post", testsupport::FakeBotApi::TextMessage("!work", 55)}});
  EXPECT_EQ(rec.Take(), (std::vector<Call>{{"listener", "", "", {}, 0, false}}));
}

// One bad update never stops the bot: a throwing executor or middleware is logged.
TEST(DispatchTest, ThrowingTasksAreContained) {
  DispatchBot b({"!"});
  Recorder rec;
  auto boom = [](const tessera::MsgContext&, const tessera::DatabaseContext&) { throw std::runtime_error("boom"); };
  b.bot->AddMiddleware({tessera::NewMiddleware("bad").SetExecutor(boom).Build()});
  b.bot->AddPlugins({tessera::NewPlugin("p").Command(boom, "fail").Command(rec.For("work"), "work").Build()});
  b.Dispatch(Text("!fail"));
  b.Dispatch(Text("!work"));
  b.bot->WaitForIdle();
  // The middleware threw for this update too, and "work" ran all the same.
  EXPECT_EQ(rec.Take().size(), 1u);
  // Each failure is said once, at error level, under its name.
  const std::string log = testsupport::ReadText(b.dir / "main.log");
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // Moving on by one character from each hit counts every occurrence in the log.
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // The middleware fails for both updates and the command for one. The totals of 3 below show that
  // no failure is logged a second time in other words.
  EXPECT_EQ(count("middleware bad failed: boom"), 2u) << log;
  EXPECT_EQ(count("command fail failed: boom"), 1u) << log;
  EXPECT_EQ(count("boom"), 3u) << log;
  EXPECT_EQ(count("[ERROR]"), 3u) << log;
}

TEST(DispatchTest, TheBuilderMakesNoPluginOfNothing) {
  // With neither a command nor a listener Build returns an empty result, while a listener alone is
  // enough for a plugin.
  EXPECT_FALSE(tessera::NewPlugin("empty").Build());
  const auto listener = tessera::NewPlugin("l").UpdateListener([](const auto&, const auto&) {}).Build();
  ASSERT_TRUE(listener);
  EXPECT_TRUE(listener->Commands.empty());
  EXPECT_TRUE(listener->UpdateListener);
}

TEST(DispatchTest, CheckPrefixesTakesTheFirstInListOrder) {
  DispatchBot b({"!", "!!", "/"});
  // List order wins over length, so a "!!" listed after "!" is never chosen. The second value says
  // whether a prefix was found.
  EXPECT_EQ(b.bot->Dispatcher().CheckPrefixes("!!x"), std::make_pair(std::string("!"), true));
  EXPECT_EQ(b.bot->Dispatcher().CheckPrefixes("/x"), std::make_pair(std::string("/"), true));
  EXPECT_FALSE(b.bot->Dispatcher().CheckPrefixes("x").second);
}

}  // namespace
