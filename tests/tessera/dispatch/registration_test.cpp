// Plugin and middleware building and registration, Close.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tessera/dispatch/dispatcher.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"

namespace {

// Builds plugins and middleware, registers them with a real bot, and checks the order they run in,
// what the log says of them and what closing prints. Tests that need a bot use TempBot, which
// gives it a fresh log directory and reads main.log back as text. Noop and Named supply the
// executors; those from Named add their name to a vector the test owns, which turns the running
// order into something to compare. The builder tests work without a bot.
struct TempBot {
  explicit TempBot(bool debug) {
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and dir can be set only
    // after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessera-reg.XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    tessera::BotSettings s;
    s.LoggerBasePath = dir.string();
    s.Debug = debug;
    s.Prefixes = {"!"};
    bot = tessera::NewBot(s);
  }
  ~TempBot() {
    // Members are destroyed only after this body ends, so without the reset the bot would outlive
    // its log directory.
    bot.reset();
    std::filesystem::remove_all(dir);
  }
  std::string MainLog() const {
    std::ifstream in(dir / "main.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir;
  std::unique_ptr<tessera::Bot> bot;
};

tessera::CommandExecutor Noop() {
  return [](const tessera::MsgContext&, const tessera::DatabaseContext&) {};
}

// The name is copied into the executor but runs is kept as a bare pointer, so the vector must be
// alive whenever the middleware runs.
tessera::Middleware Named(const std::string& name, int64_t order, std::vector<std::string>* runs) {
  return tessera::NewMiddleware(name)
      .SetOrder(order)
      .SetExecutor([name, runs](const tessera::MsgContext&, const tessera::DatabaseContext&) { runs->push_back(name); })
      .Build();
}

TEST(RegistrationTest, MiddlewareBatchesAreSortedByOrderThenName) {
  TempBot t(true);
  std::vector<std::string> runs;
  t.bot->AddMiddleware({Named("B", 1, &runs), Named("A", 1, &runs), Named("C", 0, &runs)});
  // D has the lowest order of all yet runs last: sorting covers the middleware of one
  // AddMiddleware call, and a later batch goes behind the earlier ones.
  t.bot->AddMiddleware({Named("D", -5, &runs)});
  // These middleware are not async, so their names are in the vector once Dispatch returns. They
  // ignore the context, so an empty update is enough.
  t.bot->Dispatcher().Dispatch(std::make_shared<const tessera::Update>(), nullptr);
  EXPECT_EQ(runs, (std::vector<std::string>{"C", "A", "B", "D"}));

  const std::string log = t.MainLog();
  const size_t c = log.find("middleware with name \"C\" was registered");
  const size_t a = log.find("middleware with name \"A\" was registered");
  const size_t b = log.find("middleware with name \"B\" was registered");
  const size_t d = log.find("middleware with name \"D\" was registered");
  // npos is the largest size_t, so with D known to be found, the comparisons below also fail if A
  // or B is missing.
  ASSERT_NE(c, std::string::npos);
  ASSERT_NE(d, std::string::npos);
  EXPECT_LT(c, a);
  EXPECT_LT(a, b);
  EXPECT_LT(b, d);
}

TEST(RegistrationTest, RegistrationLinesOnlyInDebugMode) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    TempBot t(debug);
    t.bot->AddPlugins({tessera::NewPlugin("economy").Command(Noop(), "work").Build(),
                       tessera::NewPlugin("waifus").Command(Noop(), "wlist").Build()});
    t.bot->AddMiddleware({tessera::NewMiddleware("msglog").SetExecutor(Noop()).Build()});
    const std::string log = t.MainLog();
    const bool shown = log.find("plugins with name \"economy\" was registered") != std::string::npos;
    EXPECT_EQ(shown, debug);
    EXPECT_EQ(log.find("plugins with name \"waifus\" was registered") != std::string::npos, debug);
    EXPECT_EQ(log.find("middleware with name \"msglog\" was registered") != std::string::npos, debug);
    // Without debug both searches give npos, and neither is less than the other.
    if (debug) {
      EXPECT_LT(log.find("\"economy\""), log.find("\"waifus\""));
    }
  }
}

TEST(PluginBuilderTest, LaterCommandReplacesOnlyItsWord) {
  std::string ran;
  auto f = [&](const tessera::MsgContext&, const tessera::DatabaseContext&) { ran = "f"; };
  auto g = [&](const tessera::MsgContext&, const tessera::DatabaseContext&) { ran = "g"; };
  // The second call takes "wlist" over from f and leaves "waifulist" with it, so two words remain,
  // not three.
  auto plugin = tessera::NewPlugin("waifus").Command(f, "wlist", "waifulist").Command(g, "wlist").Build();
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->Name, "waifus");
  EXPECT_EQ(plugin->Commands.size(), 2u);
  plugin->Execute("wlist", {}, {});
  EXPECT_EQ(ran, "g");
  plugin->Execute("waifulist", {}, {});
  EXPECT_EQ(ran, "f");
}

TEST(PluginBuilderTest, BuildWithoutCommandGivesNoPlugin) {
  EXPECT_FALSE(tessera::NewPlugin("empty").Build().has_value());
}

TEST(MiddlewareBuilderTest, Defaults) {
  auto m = tessera::NewMiddleware("m").Build();
  EXPECT_EQ(m.Name, "m");
  EXPECT_EQ(m.Order, 0);
  EXPECT_FALSE(m.Async);
  EXPECT_TRUE(tessera::NewMiddleware("m").SetAsync(true).Build().Async);
}

TEST(CloseTest, PrintsLogClosedThenTheErrorOfASecondClose) {
  TempBot t(false);
  testing::internal::CaptureStdout();
  t.bot->Close();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "log closed\n");
  testing::internal::CaptureStdout();
  // The wording of the error is left open: the output must only be non-empty and differ from the
  // line of a successful close.
  t.bot->Close();
  const std::string second = testing::internal::GetCapturedStdout();
  EXPECT_NE(second, "log closed\n");
  EXPECT_FALSE(second.empty());
}

}  // namespace
