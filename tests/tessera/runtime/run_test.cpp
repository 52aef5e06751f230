// The whole bot against the fake Bot API: commands answered, the orderly stop,
// the poller's backoff.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/bot_harness.h"
#include "tessera/api/json.h"
#include "tessera/intake/poll.h"
#include "tessera/intake/source.h"
#include "tessera/runtime/bot.h"
#include "tessera/runtime/settings.h"
#include "tessera/runtime/stop.h"

namespace {

using namespace std::chrono_literals;

tessera::Plugin WorkPlugin() {
  return *tessera::NewPlugin("test")
              .Command([](const tessera::MsgContext& ctx,
                          const tessera::DatabaseContext&) { ctx.Answer("работа: [" + ctx.Text + "]"); },
                       "work")
              .Build();
}

TEST(RunTest, AnswersWorkThroughAnswer) {
  testsupport::BotHarness harness([](tessera::Bot& bot) { bot.AddPlugins({WorkPlugin()}); });
  auto replies = harness.Send("!work", 4242, "Аня");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].method, "sendMessage");
  EXPECT_EQ(replies[0].body, (nlohmann::json{{"chat_id", 4242}, {"parse_mode", "Markdown"}, {"text", "работа: []"}}));

  EXPECT_TRUE(harness.Send("work").empty());
  auto second = harness.Send("  !work 10 20 ");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].body["text"], "работа: [10 20]");
}

// A bot built by hand so that a test controls Run and Stop itself.
struct ManualBot {
  explicit ManualBot(std::function<void(tessera::Bot&)> configure,
                     std::function<void(tessera::BotSettings&)> adjust = {}) {
    dir = testsupport::FreshTempDir("tessera-run");
    tessera::BotSettings s = testsupport::SettingsFor(api, dir);
    testsupport::UnpacedForTests(s);
    if (adjust) adjust(s);
    bot = tessera::NewBot(s);
    configure(*bot);
  }
  ~ManualBot() {
    if (run.joinable()) {
      bot->Stop();
      run.join();
    }
    bot.reset();
    std::filesystem::remove_all(dir);
  }
  void Start() {
    run = std::thread([this] { bot->Run(); });
  }
  std::string MainLog() const { return testsupport::ReadText(dir / "main.log"); }
  testsupport::FakeBotApi api;
  std::filesystem::path dir;
  std::unique_ptr<tessera::Bot> bot;
  std::thread run;
};

// The orderly stop gives waiting replies a bounded time, then drops the rest
// and says how many.
TEST(RunTest, OrderlyStopDrainsTheOutgoingQueueWithinItsBound) {
  ManualBot m(
      [](tessera::Bot& bot) {
        bot.AddPlugins({*tessera::NewPlugin("many")
                             .Command(
                                 [](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                                   // Too long to be merged: six messages.
                                   for (int i = 0; i < 6; ++i)
                                     ctx.Answer("r" + std::to_string(i) + std::string(3000, 'x'));
                                 },
                                 "many")
                             .Build()});
      },
      [](tessera::BotSettings& s) {
        // A burst of 1, then one a second: the replies outlast both the hold
        // on their update (kReplyConfirmHold) and the drain.
        s.ChatRate = 1;
        s.Burst = 1;
        s.ReplyDrain = 300ms;
      });
  m.Start();
  m.api.PushText("!many", 7);
  ASSERT_TRUE(m.api.WaitForRequests("sendMessage", 1, 10s));
  m.bot->Stop();
  m.api.ReleasePolls();
  m.run.join();
  const tessera::ReplyStats stats = m.bot->ReplyStats();
  EXPECT_EQ(stats.sent + stats.dropped + stats.failed, 6u);
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_EQ(stats.waiting, 0u);
  EXPECT_NE(m.MainLog().find(std::to_string(stats.dropped) + " replies still waiting at the stop were dropped"),
            std::string::npos)
      << m.MainLog();
}

// A Bot API that cannot be reached at start-up is asked again with the poll
// back-off, each failure said; polling starts only once getMe answered.
TEST(RunTest, StartUpKeepsTryingGetMeWhileTheBotApiFails) {
  ManualBot m([](tessera::Bot& bot) { bot.AddPlugins({WorkPlugin()}); });
  std::vector<std::chrono::milliseconds> waits;
  m.bot->Poller().SetWait([&](std::chrono::milliseconds w) { waits.push_back(w); });
  m.api.FailNext("getMe", 2, 502, "Bad Gateway");
  m.Start();
  ASSERT_TRUE(m.api.WaitForRequests("getUpdates", 1, 10s));
  EXPECT_EQ(m.api.RequestCount("getMe"), 3u);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
  const auto requests = m.api.Requests();
  EXPECT_EQ(requests.front().method, "getMe");
  m.bot->Stop();
  m.api.ReleasePolls();
  m.run.join();
  const std::string log = m.MainLog();
  size_t lines = 0;
  for (size_t at = log.find("not reachable at start-up"); at != std::string::npos;
       at = log.find("not reachable at start-up", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;
}

// A gate that tasks wait at until the test opens it.
struct Gate {
  void Enter() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered >= n; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
};

std::vector<std::string> Texts(const testsupport::FakeBotApi& api) {
  std::vector<std::string> texts;
  for (const auto& r : api.Requests("sendMessage")) texts.push_back(r.body["text"]);
  return texts;
}

// A plugin whose "wait" command blocks at the gate before it answers.
tessera::Plugin GatedPlugin(Gate& gate) {
  return *tessera::NewPlugin("gated")
              .Command([](const tessera::MsgContext& ctx,
                          const tessera::DatabaseContext&) { ctx.Answer("работа: [" + ctx.Text + "]"); },
                       "work")
              .Command(
                  [&gate](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                    gate.Enter();
                    ctx.Answer("ждал");
                  },
                  "wait")
              .Build();
}

// Regression: the offset passed updates that were queued or running, and the
// stop confirmed them unanswered. The orderly stop finishes every taken update
// and then confirms them all with a last getUpdates of timeout 0.
TEST(RunTest, OrderlyStopFinishesTakenUpdatesAndConfirmsThemAll) {
  Gate gate;
  ManualBot m([&](tessera::Bot& bot) { bot.AddPlugins({GatedPlugin(gate)}); });
  std::atomic<int> stopStatus{-1};
  m.run = std::thread([&] { stopStatus = m.bot->Run() ? 1 : 0; });
  // Three chats, so that no two replies wait for one chat and go out merged.
  auto ids = m.api.PushUpdates({{{"message", testsupport::FakeBotApi::TextMessage("!wait", 1001, "Тест", 11)}},
                                {{"message", testsupport::FakeBotApi::TextMessage("!work second", 1001, "Тест", 12)}},
                                {{"message", testsupport::FakeBotApi::TextMessage("!work third", 1001, "Тест", 13)}}});
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(m.api.WaitForRequests("sendMessage", 2, 10s));
  // The two that finished are not confirmed while the first one runs.
  EXPECT_LE(m.api.HighestOffset(), ids[0]);
  testing::internal::CaptureStdout();
  m.bot->Stop();
  gate.Open();
  m.run.join();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("log closed"), std::string::npos);
  EXPECT_EQ(stopStatus.load(), 0);

  EXPECT_EQ(Texts(m.api).size(), 3u);
  const auto last = m.api.Requests().back();
  EXPECT_EQ(last.method, "getUpdates");
  EXPECT_EQ(last.body["offset"], ids[2] + 1);
  EXPECT_EQ(last.body["timeout"], 0);
  EXPECT_TRUE(m.api.Unconfirmed().empty());
}

TEST(RunTest, StopBeyondTheGraceConfirmsOnlyFinishedUpdatesAndReportsTheRest) {
  Gate gate;
  ManualBot m([&](tessera::Bot& bot) {
    bot.AddPlugins({GatedPlugin(gate)});
    bot.Poller().SetTimings(30, 10s);
    bot.StopControl().SetGrace(100ms);
  });
  utils::Status stopped;
  m.run = std::thread([&] { stopped = m.bot->Run(); });
  // Three chats, so that no two replies wait for one chat and go out merged.
  auto ids = m.api.PushUpdates({{{"message", testsupport::FakeBotApi::TextMessage("!work first", 1001, "Тест", 11)}},
                                {{"message", testsupport::FakeBotApi::TextMessage("!wait", 1001, "Тест", 12)}},
                                {{"message", testsupport::FakeBotApi::TextMessage("!work third", 1001, "Тест", 13)}}});
  ASSERT_TRUE(gate.WaitEntered(1));
  ASSERT_TRUE(m.api.WaitForRequests("sendMessage", 2, 10s));
  testing::internal::CaptureStdout();
  m.bot->Stop();
  m.run.join();
  testing::internal::GetCapturedStdout();
  gate.Open();  // the task ends before the bot goes
  m.bot->WaitForIdle();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->Message(), "2 updates will come again on the next start");
  EXPECT_EQ(m.api.Requests("getUpdates").back().body["offset"], ids[1]);
  EXPECT_NE(m.MainLog().find("s ran out: 2 updates will come again on the next start"), std::string::npos);
}

// Blocks the calling thread for good, as a call to a silent store does.
[[noreturn]] void StuckInACall(std::atomic<bool>& entered) {
  entered = true;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Regression: with the store silent, SIGTERM did not end the process: a
// middleware stuck in a call held the dispatcher, and a long-lived task stuck
// in one was waited for without end. The grace holds whatever is stuck: the
// bot confirms what finished, says what comes again and Run returns an error
// (the process then ends with status 1).
TEST(RunTest, StopKeepsItsGraceWhenTasksAreStuckInACall) {
  struct Case {
    const char* name;
    bool update;  // the stuck part runs for an update (which then comes again)
    std::function<void(tessera::Bot&, std::atomic<bool>&)> configure;
    const char* said;
  } cases[] = {
      {"a middleware", true,
       [](tessera::Bot& bot, std::atomic<bool>& entered) {
         bot.AddMiddleware(
             {tessera::NewMiddleware("store")
                  .SetExecutor([&entered](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                    if (ctx.Msg && ctx.Msg->Text == "!stuck") StuckInACall(entered);
                  })
                  .Build()});
       },
       "s ran out: 1 updates will come again on the next start"},
      {"a command", true,
       [](tessera::Bot& bot, std::atomic<bool>& entered) {
         bot.AddPlugins({*tessera::NewPlugin("store")
                              .Command([&entered](const tessera::MsgContext&,
                                                  const tessera::DatabaseContext&) { StuckInACall(entered); },
                                       "stuck")
                              .Build()});
       },
       "s ran out: 1 updates will come again on the next start"},
      {"a long-lived task", false,
       [](tessera::Bot& bot, std::atomic<bool>& entered) {
         bot.StartTask([&entered](std::stop_token) { StuckInACall(entered); });
       },
       "1 long-lived tasks did not end within the stop grace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What is stuck keeps the bot, its fake Bot API and the flag for good:
    // they are left to the end of the test program.
    auto* api = new testsupport::FakeBotApi();
    auto* entered = new std::atomic<bool>(false);
    const std::filesystem::path dir = testsupport::FreshTempDir("tessera-stuck");
    tessera::BotSettings settings = testsupport::SettingsFor(*api, dir);
    testsupport::UnpacedForTests(settings);
    tessera::Bot* bot = tessera::NewBot(settings).release();
    bot->AddPlugins({WorkPlugin()});
    c.configure(*bot, *entered);
    bot->Poller().SetTimings(30, 10s);
    bot->StopControl().SetGrace(300ms);
    auto run = std::async(std::launch::async, [bot] { return bot->Run(); });
    int64_t stuckId = 0;
    if (c.update) {
      api->PushText("!work");
      ASSERT_TRUE(api->WaitForRequests("sendMessage", 1, 10s));
      stuckId = api->PushText("!stuck");
    }
    for (int i = 0; i < 1000 && !*entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(*entered);
    testing::internal::CaptureStdout();
    bot->Stop();
    const bool ended = run.wait_for(30s) == std::future_status::ready;
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << "Run did not return";
    const utils::Status stopped = run.get();
    EXPECT_TRUE(stopped) << "an unfinished stop is an error";
    EXPECT_NE(testsupport::ReadText(dir / "main.log").find(c.said), std::string::npos)
        << testsupport::ReadText(dir / "main.log");
    if (c.update) {
      EXPECT_EQ(api->Requests("getUpdates").back().body["offset"], stuckId) << "what finished is confirmed";
    }
  }
}

TEST(RunTest, WithoutPollingServesSubmitAndCallsOnFinishedOnce) {
  Gate gate;
  std::mutex mu;
  std::vector<std::string> words;
  ManualBot m([&](tessera::Bot& bot) {
    bot.AddPlugins({GatedPlugin(gate)});
    bot.SetCommandObserver([&](const std::string& word, std::chrono::nanoseconds elapsed) {
      std::lock_guard lock(mu);
      words.push_back(word);
      EXPECT_GE(elapsed.count(), 0);
    });
  });
  // Updates come through Submit only, as in webhook mode.
  struct SubmitOnly : tessera::UpdateSource {
    utils::Status Prepare(const std::vector<std::string>&) override { return utils::Ok(); }
    void Run(tessera::Intake&, std::stop_token stop) override {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
    }
    void Close(tessera::Intake&) override {}
    std::string LeftOver(const tessera::Intake& intake) const override {
      return std::to_string(intake.Tickets().Unfinished()) + " updates were not finished";
    }
  } source;
  utils::Status stopped = utils::Error("not run");
  m.run = std::thread([&] { stopped = m.bot->Run(source); });
  std::atomic<int> finished{0};
  int64_t chat = 20;  // a chat for each, so that their replies never go out merged
  auto submit = [&](const std::string& text) {
    auto u = std::make_shared<tessera::Update>();
    EXPECT_FALSE(tessera::MapToStruct(
        {{"update_id", chat}, {"message", testsupport::FakeBotApi::TextMessage(text, 1001, "Тест", ++chat)}}, *u));
    return m.bot->Submit(std::move(u), [&] { ++finished; });
  };
  ASSERT_FALSE(submit("!wait"));
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_EQ(finished.load(), 0) << "its command still runs";
  EXPECT_EQ(m.bot->Stats().inFlight, 1u);
  gate.Open();
  ASSERT_FALSE(submit("!work x"));
  ASSERT_TRUE(m.api.WaitForRequests("sendMessage", 2, 10s));
  m.bot->WaitForIdle();
  EXPECT_EQ(finished.load(), 2);

  testing::internal::CaptureStdout();
  m.bot->Stop();
  m.run.join();
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(stopped);
  auto late = submit("!work late");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Kind(), utils::ErrorKind::kBusy);
  EXPECT_EQ(m.api.RequestCount("getUpdates"), 0u);
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"wait", "work"}));
}

// A task a command spawns with its scope holds the update: the update is not
// finished while that task runs, though the command has ended, and the task
// answers in the update's chat.
TEST(RunTest, TaskSpawnedFromACommandsScopeHoldsItsUpdate) {
  Gate gate;
  std::atomic<int> commandsEnded{0};
  ManualBot m([&](tessera::Bot& bot) {
    bot.AddPlugins({*tessera::NewPlugin("later")
                         .Command(
                             [&gate](const tessera::MsgContext& ctx, const tessera::DatabaseContext&) {
                               ctx.Bot->Spawn(ctx.Scope, [&gate, ctx = ctx](tessera::send::UpdateScope& scope) mutable {
                                 ctx.Scope = &scope;
                                 gate.Enter();
                                 ctx.Answer("позже");
                               });
                             },
                             "later")
                         .Build()});
    bot.SetCommandObserver([&](const std::string&, std::chrono::nanoseconds) { ++commandsEnded; });
  });
  m.Start();
  const auto ids = m.api.PushUpdates({{{"message", testsupport::FakeBotApi::TextMessage("!later", 1001, "Тест", 11)}}});
  ASSERT_TRUE(gate.WaitEntered(1));
  for (int i = 0; i < 1000 && commandsEnded.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(commandsEnded.load(), 1);
  EXPECT_EQ(m.bot->Stats().inFlight, 1u) << "the spawned task holds the update";
  EXPECT_EQ(m.bot->Stats().updatesHandled, 0u);
  EXPECT_LE(m.api.HighestOffset(), ids[0]);
  gate.Open();
  ASSERT_TRUE(m.api.WaitForRequests("sendMessage", 1, 10s));
  m.bot->WaitForIdle();
  EXPECT_EQ(Texts(m.api), std::vector<std::string>{"позже"});
  EXPECT_EQ(m.api.Requests("sendMessage")[0].body["chat_id"], 11);
  EXPECT_EQ(m.bot->Stats().updatesHandled, 1u);
  testing::internal::CaptureStdout();
  m.bot->Stop();
  m.run.join();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(m.api.Unconfirmed().empty());
}

TEST(RunTest, SigtermStopsRun) {
  ManualBot m([](tessera::Bot& bot) { bot.AddPlugins({WorkPlugin()}); });
  m.Start();
  ASSERT_TRUE(m.api.WaitForRequests("getUpdates", 1, 10s));
  testing::internal::CaptureStdout();
  std::raise(SIGTERM);
  m.run.join();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("log closed"), std::string::npos);
  EXPECT_EQ(m.api.Requests().back().body["timeout"], 0);
}

// logrotate moves main.log and requests.log away and sends SIGHUP: the bot
// writes on into new files of the same names.
TEST(RunTest, SighupReopensTheLogFiles) {
  ManualBot m([](tessera::Bot& bot) { bot.AddPlugins({WorkPlugin()}); },
              [](tessera::BotSettings& s) { s.UseRequestLogger = true; });
  m.Start();
  ASSERT_TRUE(m.api.WaitForRequests("getUpdates", 1, 10s));
  std::filesystem::rename(m.dir / "main.log", m.dir / "main.log.1");
  std::filesystem::rename(m.dir / "requests.log", m.dir / "requests.log.1");
  std::raise(SIGHUP);
  // The watcher thread reopens; its line is the first of the new file.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (m.MainLog().find("log files reopened") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(m.MainLog().find("log files reopened"), std::string::npos);
  EXPECT_EQ(testsupport::ReadText(m.dir / "main.log.1").find("log files reopened"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(m.dir / "requests.log"));
  testing::internal::CaptureStdout();
  m.bot->Stop();
  m.api.ReleasePolls();
  m.run.join();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("log closed"), std::string::npos);
}

// Regression: a failing poll was repeated at once, flooding the log and the Bot API.
TEST(RunTest, PollerBacksOffAfterFailuresWithOneLinePerAttempt) {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  ManualBot m([&](tessera::Bot& bot) {
    bot.AddPlugins({WorkPlugin()});
    bot.Poller().SetWait([&](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
    });
  });
  m.api.FailNext("getUpdates", 3, 401, "Unauthorized");
  m.Start();
  ASSERT_TRUE(m.api.WaitForRequests("getUpdates", 4, 10s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms}));
  }
  m.bot->Stop();
  m.api.ReleasePolls();
  m.run.join();
  const std::string log = m.MainLog();
  size_t lines = 0;
  for (size_t at = log.find("[401] Unauthorized"); at != std::string::npos;
       at = log.find("[401] Unauthorized", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u);
}

// Regression: the dispatcher spun on an empty queue and kept a processor busy.
TEST(RunTest, IdleBotUsesNoProcessor) {
  testsupport::BotHarness harness([](tessera::Bot& bot) { bot.AddPlugins({WorkPlugin()}); });
  harness.Send("!work");
  timespec start{}, end{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  const auto wallStart = std::chrono::steady_clock::now();
  // A measurement over an idle period, not a wait for an event.
  std::this_thread::sleep_for(300ms);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  const double cpu = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  EXPECT_LT(cpu, wall * 0.2);
}

}  // namespace
