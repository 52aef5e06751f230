// build/bot as a child process against the fake Bot API and a real PostgreSQL
// database: killed in the middle of a burst and started again, nothing
// delivered is lost and nobody is paid twice; stopped with SIGTERM while its
// window is full, everything it took is answered and confirmed, status 0.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "support/pg_fixture.h"
#include "support/pg_session.h"
#include "tests/main/bot_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBotApi;

constexpr int64_t kFirstPlayer = 5000;
// The in-flight bound of the update loop: at most this many are handled twice.
constexpr size_t kMaxInFlight = 256;
constexpr auto kAnswerLimit = 90s;
constexpr auto kExitLimit = 30s;

// Accepted replies per chat, as the fake Bot API saw them.
class Replies {
 public:
  explicit Replies(FakeBotApi& api) {
    api.SetReplyListener([this](const testsupport::Reply& r) {
      if (r.refusal) return;
      // Replies that waited for their chat arrive merged into one message: each counts.
      std::lock_guard lock(mu_);
      for (std::string& part : testsupport::ReplyParts({r.text})) {
        ++perChat_[r.chatId];
        texts_[r.chatId].push_back(std::move(part));
        ++total_;
      }
      changed_.notify_all();
    });
  }
  bool WaitTotal(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return total_ >= n; });
  }
  bool WaitChats(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return perChat_.size() >= n; });
  }
  std::map<int64_t, size_t> PerChat() {
    std::lock_guard lock(mu_);
    return perChat_;
  }
  size_t Total() {
    std::lock_guard lock(mu_);
    return total_;
  }
  std::map<int64_t, std::vector<std::string>> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int64_t, size_t> perChat_;                  // guarded by mu_
  std::map<int64_t, std::vector<std::string>> texts_;  // guarded by mu_
  size_t total_ = 0;                                   // guarded by mu_
};

class CrashTest : public ::testing::Test {
 protected:
  CrashTest() : CrashTest(FakeBotApi::Options{}) {}
  explicit CrashTest(FakeBotApi::Options options) : api_(std::move(options)) {}
  void SetUp() override { dir_ = testsupport::FreshTempDir("bot-crash-test").string(); }
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "bot output:\n" << testsupport::ReadFile(dir_ + "/bot.log");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // paced: the default pacing (the fake then enforces the Bot API's limits);
  // otherwise none. extra: more settings.
  void StartBot(const testsupport::PgTestDatabase& db, bool paced = false, std::vector<std::string> extra = {}) {
    const char* host = std::getenv("BOT_TEST_PG_HOST");
    const char* port = std::getenv("BOT_TEST_PG_PORT");
    const char* user = std::getenv("BOT_TEST_PG_USER");
    ASSERT_TRUE(host && port && user) << "BOT_TEST_PG_* not set (run scripts/test)";
    std::vector<std::string> env = {
        "TG_TOKEN=" + api_.Token(),
        "TG_API_URL=" + api_.BaseURL(),
    };
    if (!paced) {
      // The fake enforces no sending limits: pacing would only slow the burst.
      env.insert(env.end(), {"TG_CHAT_RATE=0", "TG_GROUP_RATE=0", "TG_GLOBAL_RATE=0"});
    }
    env.insert(env.end(), extra.begin(), extra.end());
    ASSERT_TRUE(
        bot_.Start(std::string(BOT_BINARY_DIR) + "/bot", Env(env, db, host, port, user), dir_, dir_ + "/bot.log"));
  }
  static std::vector<std::string> Env(std::vector<std::string> env, const testsupport::PgTestDatabase& db,
                                      const char* host, const char* port, const char* user) {
    env.insert(env.end(), {
                              "PSQL_USER=" + std::string(user),
                              "PSQL_PASS=",
                              "PSQL_HOST=" + std::string(host) + ":" + port,
                              "PSQL_NAME=" + db.Name(),
                              // No MongoDB: MONGO_NAME stays unset, so every insert fails at once.
                              "MONGO_USER=crash-test",
                              "MONGO_PASS=crash-test",
                              "MONGO_HOST=127.0.0.1",
                              "NO_COLOR=1",
                          });
    return env;
  }

  // Waits (bounded) until the bot's main.log holds the text.
  bool WaitLogHolds(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (testsupport::ReadFile(dir_ + "/main.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);  // a file offers no wait for a change
    }
    return false;
  }

  // One "!работать" from each of n new players (chat id = player id), pushed at once.
  static std::vector<nlohmann::json> WorkBurst(int n, int64_t first = kFirstPlayer) {
    std::vector<nlohmann::json> burst;
    for (int i = 0; i < n; ++i)
      burst.push_back({{"message", FakeBotApi::TextMessage("!работать", first + i, "Игрок")}});
    return burst;
  }

  std::string dir_;
  FakeBotApi api_;
  testsupport::BotProcess bot_;
};

// Regression: after SIGKILL 0.25 s into a burst and a restart, hundreds of
// players never got an answer and some were paid but never told.
TEST_F(CrashTest, KilledInABurstAndRestartedAnswersEveryoneAndPaysNobodyTwice) {
  constexpr int kPlayers = 1200;
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = true, .setGlobal = false, .poolSize = 1});
  ASSERT_TRUE(db.Ok());
  Replies replies(api_);
  auto burst = WorkBurst(kPlayers);
  // Two bad updates in the middle of the burst: one whose fields do not
  // decode, one whose JSON cannot be read at all.
  api_.PushUpdates(std::vector<nlohmann::json>(burst.begin(), burst.begin() + kPlayers / 2));
  api_.PushUpdate({{"message", {{"message_id", 1}, {"chat", {{"id", 1}}}, {"text", 123}}}});
  const int64_t unreadable = api_.NextUpdateId();
  api_.PushRawUpdate(unreadable, R"({"update_id":)" + std::to_string(unreadable) +
                                     R"(,"message":{"message_id":2,"chat":{"id":1},"text":"\ud800"}})");
  api_.PushUpdates(std::vector<nlohmann::json>(burst.begin() + kPlayers / 2, burst.end()));

  StartBot(db);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(replies.WaitTotal(100, kAnswerLimit));
  bot_.Signal(SIGKILL);
  ASSERT_EQ(bot_.WaitExit(kExitLimit), 128 + SIGKILL);
  const size_t beforeRestart = replies.Total();
  EXPECT_LT(beforeRestart, static_cast<size_t>(kPlayers)) << "the kill came after the burst";

  StartBot(db);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(replies.WaitChats(kPlayers, kAnswerLimit)) << replies.PerChat().size() << " of " << kPlayers;
  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(kExitLimit), 0);
  EXPECT_TRUE(api_.Unconfirmed().empty());

  const auto perChat = replies.PerChat();
  for (int64_t id = kFirstPlayer; id < kFirstPlayer + kPlayers; ++id) {
    EXPECT_GE(perChat.count(id), 1u) << "player " << id << " got no answer";
  }
  EXPECT_EQ(perChat.count(1), 0u) << "a bad update was answered";
  EXPECT_LE(replies.Total(), kPlayers + kMaxInFlight);
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM users"), std::to_string(kPlayers));
  // One work pays a new player 100; a second within ten minutes pays nothing.
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM users WHERE balance::numeric <> 100"), "0");
}

// Regression: SIGTERM with 20,000 updates taken ended with status 0 after the
// grace while thousands were confirmed and never answered.
TEST_F(CrashTest, SigtermWithAFullWindowAnswersAndConfirmsEverythingTakenAndExitsZero) {
  constexpr int kPlayers = 600;
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = true, .setGlobal = false, .poolSize = 1});
  ASSERT_TRUE(db.Ok());
  Replies replies(api_);
  // Slow replies keep the window full when the signal comes, and slow polls
  // keep part of the burst untaken then: the store answers a command far
  // faster than the Bot API takes its reply, so without them the whole burst
  // could be taken and finished before the signal.
  api_.SlowNext("sendMessage", kPlayers, 30ms);
  api_.SlowNext("getUpdates", 4, 400ms);
  auto ids = api_.PushUpdates(WorkBurst(kPlayers));
  StartBot(db);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(replies.WaitTotal(10, kAnswerLimit));
  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(kExitLimit), 0);

  // Confirmed exactly when answered: every update below the final offset was
  // answered, none above it.
  std::set<int64_t> unconfirmed;
  for (const auto& u : api_.Unconfirmed()) unconfirmed.insert(u["update_id"].get<int64_t>());
  EXPECT_FALSE(unconfirmed.empty()) << "the signal came after the burst";
  const auto perChat = replies.PerChat();
  for (int i = 0; i < kPlayers; ++i) {
    const int64_t player = kFirstPlayer + i;
    const bool answered = perChat.count(player) != 0;
    const bool confirmed = unconfirmed.count(ids[i]) == 0;
    EXPECT_EQ(answered, confirmed) << "update " << ids[i];
    if (answered) {
      EXPECT_EQ(perChat.at(player), 1u);
    }
  }
  EXPECT_EQ(api_.Requests("getUpdates").back().body["timeout"], 0);
  EXPECT_EQ(api_.HighestOffset(), *unconfirmed.begin());
}

TEST_F(CrashTest, SecondSigtermEndsAtOnceAndConfirmsNothingUnfinished) {
  constexpr int kPlayers = 20;
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = true, .setGlobal = false, .poolSize = 1});
  ASSERT_TRUE(db.Ok());
  // Commands that hang: a transaction of the test holds the players' table
  // against row locks and writes, so no update can finish. (A reply that hangs
  // would not do: a reply handed to the outgoing queue counts as finished.)
  auto [locker, err] = testsupport::PgSession::Open(db.Dsn());
  ASSERT_FALSE(err) << err->Message();
  ASSERT_FALSE(locker.Run("BEGIN").err);
  ASSERT_FALSE(locker.Run("LOCK TABLE users IN EXCLUSIVE MODE").err);
  auto ids = api_.PushUpdates(WorkBurst(kPlayers));
  StartBot(db);
  if (HasFatalFailure()) return;
  // The second poll comes once the burst is taken.
  ASSERT_TRUE(api_.WaitForRequests("getUpdates", 2, kAnswerLimit));
  bot_.Signal(SIGTERM);
  // Two signals sent together may arrive as one: the second waits for the first.
  ASSERT_TRUE(WaitLogHolds("stop signal: taking no more updates"));
  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(kExitLimit), 1);
  EXPECT_LE(api_.HighestOffset(), ids[0]);
  EXPECT_EQ(api_.Unconfirmed().size(), static_cast<size_t>(kPlayers));
  EXPECT_NE(testsupport::ReadFile(dir_ + "/main.log")
                .find("second stop signal: " + std::to_string(kPlayers) + " updates will come again on the next start"),
            std::string::npos);
  EXPECT_FALSE(locker.Run("ROLLBACK").err);
}

// ---------------------------------------------------------------------------
// At the default pacing, with the fake enforcing the Bot API's limits: replies
// wait for their turn far longer than a crash takes, so only the durable
// queue keeps them. Each case stops the bot some time after its first reply,
// starts it again and compares every player's pay and replies.

struct Stop {
  const char* name;
  int signal;
  std::chrono::milliseconds after;  // after the first accepted reply
  int players;                      // the burst, one private chat each
};

void PrintTo(const Stop& s, std::ostream* os) { *os << s.name; }

FakeBotApi::Options Limited() {
  FakeBotApi::Options o;
  o.sendLimits = testsupport::SendLimits::Telegram();
  return o;
}

class PacedCrashTest : public CrashTest, public ::testing::WithParamInterface<Stop> {
 protected:
  PacedCrashTest() : CrashTest(Limited()) {}
};

// 30 replies a second in all: a burst of 240 takes about 8 s to answer, so
// each kill below comes with most replies still waiting. An orderly stop
// sends what waits for up to 10 s more (the reply drain), so its burst is
// larger: 380 still leave about 45 stored for the next start.
constexpr int kKilledPlayers = 240;
constexpr int kStoppedPlayers = 380;
// Replies in flight when the process dies may have been accepted before their
// sent mark was written: the sending threads' calls in flight at most.
constexpr size_t kResendWindow = 32;
constexpr auto kPacedAnswerLimit = 100s;

TEST_P(PacedCrashTest, EveryPlayerIsPaidOnceAndToldSo) {
  const Stop stop = GetParam();
  const int players = stop.players;
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = true, .setGlobal = false, .poolSize = 1});
  ASSERT_TRUE(db.Ok());
  Replies replies(api_);
  api_.PushUpdates(WorkBurst(players));
  StartBot(db, true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(replies.WaitTotal(1, kAnswerLimit));
  std::this_thread::sleep_for(stop.after);
  bot_.Signal(stop.signal);
  const int status = bot_.WaitExit(kExitLimit);
  EXPECT_EQ(status, stop.signal == SIGKILL ? 128 + SIGKILL : 0);
  const size_t beforeRestart = replies.Total();
  EXPECT_LT(beforeRestart, static_cast<size_t>(players)) << "the stop came after the burst";
  if (stop.signal == SIGTERM) {
    // Taken updates were confirmed once their replies were stored, not sent.
    EXPECT_NE(testsupport::ReadFile(dir_ + "/main.log").find("stay stored for the next start"), std::string::npos);
  }

  StartBot(db, true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(replies.WaitChats(players, kPacedAnswerLimit)) << replies.PerChat().size() << " of " << players;
  // Whatever the first run left is sent before the second run's own: wait for the tail.
  ASSERT_TRUE(replies.WaitTotal(players, kPacedAnswerLimit));
  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(kExitLimit), 0);
  EXPECT_TRUE(api_.Unconfirmed().empty());

  size_t twice = 0;
  const auto texts = replies.Texts();
  for (int64_t id = kFirstPlayer; id < kFirstPlayer + players; ++id) {
    SCOPED_TRACE(id);
    auto it = texts.find(id);
    ASSERT_NE(it, texts.end()) << "no answer";
    size_t paid = 0;
    for (const auto& t : it->second) {
      paid += t.find("Ты заработал") != std::string::npos;
      // The cooldown text begins so; the pay text only ends with "Приходи через 10 минут."
      EXPECT_NE(t.rfind("Приходи через", 0), 0u) << "told the cooldown instead of the pay";
    }
    EXPECT_GE(paid, 1u);
    if (it->second.size() > 1) ++twice;
  }
  std::printf("[ %s ] replies before the restart: %zu; players told twice: %zu\n", stop.name, beforeRestart, twice);
  EXPECT_LE(twice, kResendWindow);
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM users"), std::to_string(players));
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM users WHERE balance::numeric <> 100"), "0") << "paid twice or never";
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM bot_replies"), "0");
}

INSTANTIATE_TEST_SUITE_P(Stops, PacedCrashTest,
                         ::testing::Values(Stop{"sigkill_0_25s", SIGKILL, 250ms, kKilledPlayers},
                                           Stop{"sigkill_2s", SIGKILL, 2s, kKilledPlayers},
                                           Stop{"sigterm_0_25s", SIGTERM, 250ms, kStoppedPlayers}),
                         [](const auto& info) { return std::string(info.param.name); });

// The Bot API answers 500 to every send for a while (four failed attempts per
// chat, about 8 s of back-off), then recovers: every reply arrives once and in
// its chat's order, and the bot kept taking (and confirming) updates meanwhile.
TEST_F(CrashTest, OutageOfTheBotApiLosesNoReplyAndHoldsNoUpdate) {
  constexpr int kPlayers = 20;
  constexpr int kFailures = 4 * kPlayers;
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = true, .setGlobal = false, .poolSize = 1});
  ASSERT_TRUE(db.Ok());
  Replies replies(api_);
  api_.FailNext("sendMessage", kFailures, 500, "Internal Server Error");
  const std::vector<int64_t> first = api_.PushUpdates(WorkBurst(kPlayers));
  StartBot(db, true);
  if (HasFatalFailure()) return;
  // A second command of each player while no reply gets through: taken and
  // confirmed all the same (its reply is stored).
  ASSERT_TRUE(api_.WaitForOffsetBeyond(first.back(), kAnswerLimit));
  const std::vector<int64_t> later = api_.PushUpdates(WorkBurst(kPlayers));
  ASSERT_TRUE(api_.WaitForOffsetBeyond(later.back(), kAnswerLimit));
  EXPECT_EQ(replies.Total(), 0u) << "the outage ended before the second burst was confirmed";

  ASSERT_TRUE(replies.WaitTotal(2 * kPlayers, kPacedAnswerLimit)) << replies.Total() << " of " << 2 * kPlayers;
  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(kExitLimit), 0);
  const auto texts = replies.Texts();
  for (int64_t id = kFirstPlayer; id < kFirstPlayer + kPlayers; ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(texts.count(id), 1u);
    const auto& t = texts.at(id);
    ASSERT_EQ(t.size(), 2u) << "each reply once";
    EXPECT_EQ(t[0].rfind("Ты заработал", 0), 0u) << "the pay first";
    EXPECT_EQ(t[1].rfind("Приходи через", 0), 0u) << "then the cooldown";
  }
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM users WHERE balance::numeric <> 100"), "0");
}

}  // namespace
