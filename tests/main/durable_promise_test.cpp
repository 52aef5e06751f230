// The durable reply queue's promise, with build/bot as real processes on a
// real database and the fake Bot API at the Bot API's limits, at the default
// pacing: every player paid is told, once, however the updates come.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "support/fake_webhook_poster.h"
#include "support/pg_fixture.h"
#include "support/tcp_proxy.h"
#include "tests/main/bot_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeBotApi;

constexpr auto kStartLimit = 20s;
constexpr auto kToldLimit = 60s;
constexpr const char* kSecret = "durable-test_secret";
constexpr const char* kPath = "/tg/hook";
constexpr const char* kPaid = "Ты заработал";

FakeBotApi::Options Limited() {
  FakeBotApi::Options o;
  o.sendLimits = testsupport::SendLimits::Telegram();
  return o;
}

// The parts of every accepted message, per chat, with the player a group's
// merged part names (0 when it went out alone).
class Told {
 public:
  struct Part {
    int64_t player;
    std::string text;
  };
  explicit Told(FakeBotApi& api) {
    api.SetReplyListener([this](const testsupport::Reply& r) {
      if (r.refusal) return;
      static const std::regex kMention(R"(^\[[^\]]*\]\(tg://user\?id=([0-9]+)\): )");
      std::lock_guard lock(mu_);
      size_t from = 0;
      for (;;) {
        const size_t end = r.text.find("\n\n", from);
        const std::string raw = r.text.substr(from, end == std::string::npos ? std::string::npos : end - from);
        std::smatch m;
        Part p{0, raw};
        if (std::regex_search(raw, m, kMention)) {
          p.player = std::stoll(m[1]);
          p.text = raw.substr(static_cast<size_t>(m.length(0)));
        }
        if (p.text.find(kPaid) != std::string::npos) ++paid_;
        parts_[r.chatId].push_back(std::move(p));
        if (end == std::string::npos) break;
        from = end + 2;
      }
      changed_.notify_all();
    });
  }
  bool WaitPaid(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return paid_ >= n; });
  }
  size_t Paid() {
    std::lock_guard lock(mu_);
    return paid_;
  }
  std::map<int64_t, std::vector<Part>> Parts() {
    std::lock_guard lock(mu_);
    return parts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int64_t, std::vector<Part>> parts_;  // guarded by mu_
  size_t paid_ = 0;                             // guarded by mu_
};

class DurablePromiseTest : public ::testing::Test {
 protected:
  DurablePromiseTest() : api_(Limited()), told_(api_) {}
  void SetUp() override {
    db_ = std::make_unique<testsupport::PgTestDatabase>(
        testsupport::PgTestOptions{.loadSample = true, .setGlobal = false, .poolSize = 1});
    ASSERT_TRUE(db_->Ok());
  }
  void TearDown() override {
    for (auto& b : bots_) {
      if (HasFailure()) ADD_FAILURE() << "bot output:\n" << testsupport::ReadFile(b->dir + "/bot.log").substr(0, 20000);
      std::error_code ignored;
      std::filesystem::remove_all(b->dir, ignored);  // a second run in the same directory finds it gone: fine
    }
  }

  struct Bot {
    testsupport::BotProcess process;
    std::string dir;
    std::string Log() const { return testsupport::ReadFile(dir + "/bot.log"); }
  };

  // dir: the working directory of an earlier run to start in again (a fresh one when empty).
  Bot& StartBot(std::vector<std::string> extra = {}, const std::string& dir = "") {
    const char* host = std::getenv("BOT_TEST_PG_HOST");
    const char* port = std::getenv("BOT_TEST_PG_PORT");
    const char* user = std::getenv("BOT_TEST_PG_USER");
    EXPECT_TRUE(host && port && user) << "BOT_TEST_PG_* not set (run scripts/test)";
    std::vector<std::string> env = {
        "TG_TOKEN=" + api_.Token(),
        "TG_API_URL=" + api_.BaseURL(),
        "PSQL_USER=" + std::string(user ? user : ""),
        "PSQL_PASS=",
        "PSQL_HOST=" + std::string(host ? host : "") + ":" + (port ? port : ""),
        "PSQL_NAME=" + db_->Name(),
        "PSQL_POOL_SIZE=4",
        // No MongoDB: MONGO_NAME stays unset, so every insert fails at once.
        "MONGO_USER=durable-test",
        "MONGO_PASS=durable-test",
        "MONGO_HOST=127.0.0.1",
        "NO_COLOR=1",
    };
    // A setting in extra replaces the one above.
    for (const auto& e : extra) {
      const std::string key = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.rfind(key, 0) == 0; });
    }
    env.insert(env.end(), extra.begin(), extra.end());
    bots_.push_back(std::make_unique<Bot>());
    Bot& b = *bots_.back();
    b.dir = dir.empty() ? testsupport::FreshTempDir("bot-durable-test").string() : dir;
    EXPECT_TRUE(b.process.Start(std::string(BOT_BINARY_DIR) + "/bot", env, b.dir, b.dir + "/bot.log"));
    return b;
  }

  std::vector<std::string> WebhookSettings() const {
    return {"WEBHOOK_URL=https://bot.example.org" + std::string(kPath), "WEBHOOK_LISTEN=127.0.0.1:0",
            "WEBHOOK_SECRET=" + std::string(kSecret)};
  }
  // The port of a webhook instance's "listening on" line, 0 when it did not come in time.
  static int WaitListening(Bot& b) {
    static const std::regex kListening("webhook server listening on 127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      const std::string log = b.Log();
      if (std::regex_search(log, m, kListening)) return std::stoi(m[1]);
      std::this_thread::sleep_for(20ms);  // the log offers no wait of its own
    }
    return 0;
  }

  // Waits (bounded) until no stored reply is left: everything stored was sent.
  bool WaitStoreEmpty() {
    const auto deadline = std::chrono::steady_clock::now() + kToldLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (db_->QueryValue("SELECT count(*) FROM bot_replies") == "0") return true;
      std::this_thread::sleep_for(50ms);  // the table offers no wait
    }
    return false;
  }

  std::string PlayersPaid(int64_t first, int n, const std::string& balance = "100") {
    return db_->QueryValue("SELECT count(*) FROM users WHERE tg_id >= " + std::to_string(first) + " AND tg_id < " +
                           std::to_string(first + n) + " AND balance::numeric = " + balance);
  }

  FakeBotApi api_;
  Told told_;
  std::unique_ptr<testsupport::PgTestDatabase> db_;
  std::vector<std::unique_ptr<Bot>> bots_;
};

// Regression: of 300 players who worked in one supergroup within a second,
// about 120 were paid and never told (the chat's bound counted replies, not
// the messages they merge into, and dropped the rest).
TEST_F(DurablePromiseTest, ThreeHundredPlayersOfOneSupergroupAreAllPaidAndTold) {
  constexpr int kPlayers = 300;
  constexpr int64_t kFirst = 810000;
  constexpr int64_t kGroup = -1001234567;
  std::vector<nlohmann::json> burst;
  for (int i = 0; i < kPlayers; ++i) {
    burst.push_back({{"message", FakeBotApi::TextMessage("!работать", kFirst + i, "Игрок", kGroup)}});
  }
  api_.PushUpdates(std::move(burst));
  StartBot();
  ASSERT_TRUE(told_.WaitPaid(kPlayers, kToldLimit)) << told_.Paid() << " of " << kPlayers << " told";
  EXPECT_EQ(PlayersPaid(kFirst, kPlayers), std::to_string(kPlayers));
  // Each player once: the parts that name their player name each one once,
  // and the parts sent alone make up the rest.
  const auto parts = told_.Parts().at(kGroup);
  std::set<int64_t> named;
  size_t alone = 0;
  for (const auto& p : parts) {
    EXPECT_NE(p.text.find(kPaid), std::string::npos) << p.text;
    if (p.player == 0) {
      ++alone;
    } else {
      EXPECT_TRUE(named.insert(p.player).second) << "player " << p.player << " told twice";
    }
  }
  EXPECT_EQ(named.size() + alone, static_cast<size_t>(kPlayers));
  EXPECT_LE(api_.MaxRates(60s).perGroup, 20u);
  EXPECT_LT(api_.AcceptedTexts(kGroup).size(), 20u) << "merged into a handful of messages";
}

// Regression: the same update posted to two instances at once (Telegram
// sends a post again when its 200 is slow) paid once but told the player
// twice: the pay, then the cooldown text. Here each update goes to both
// instances at once, or twice at once to the same one.
TEST_F(DurablePromiseTest, TheSameUpdateDeliveredTwiceAtOnceIsToldOnce) {
  constexpr int kPlayers = 150;
  constexpr int64_t kFirst = 820000;
  Bot& a = StartBot(WebhookSettings());
  Bot& b = StartBot(WebhookSettings());
  const int portA = WaitListening(a);
  const int portB = WaitListening(b);
  ASSERT_GT(portA, 0);
  ASSERT_GT(portB, 0);
  auto options = [](int port) {
    return testsupport::FakeWebhookPoster::Options{
        .targets = {{"127.0.0.1", port}}, .path = kPath, .secret = kSecret, .maxConnections = 40, .retryDelay = 20ms};
  };
  {
    testsupport::FakeWebhookPoster toA(options(portA)), toB(options(portB)), againToA(options(portA));
    for (int i = 0; i < kPlayers; ++i) {
      const nlohmann::json update = {{"update_id", 5000 + i},
                                     {"message", FakeBotApi::TextMessage("!работать", kFirst + i, "Игрок")}};
      toA.Post(update);
      (i % 3 == 0 ? againToA : toB).Post(update);
    }
    for (auto* poster : {&toA, &toB, &againToA}) {
      ASSERT_TRUE(poster->WaitDelivered(kToldLimit)) << poster->Undelivered().size() << " updates without 200";
    }
  }
  ASSERT_TRUE(told_.WaitPaid(kPlayers, kToldLimit)) << told_.Paid() << " of " << kPlayers << " told";
  // A second reply would have been stored like the first: none is left unsent.
  ASSERT_TRUE(WaitStoreEmpty());
  EXPECT_EQ(PlayersPaid(kFirst, kPlayers), std::to_string(kPlayers));
  const auto parts = told_.Parts();
  size_t twice = 0;
  for (int i = 0; i < kPlayers; ++i) {
    auto it = parts.find(kFirst + i);
    ASSERT_NE(it, parts.end()) << "player " << kFirst + i << " never told";
    twice += it->second.size() != 1;
  }
  EXPECT_EQ(twice, 0u);
}

// Past REPLY_QUEUE_LIMIT a command is refused before any effect, and the
// player is told so: while the Bot API is down, the first players' pay fills
// the store; the others are neither paid nor marked, and all hear back once
// the Bot API recovers.
TEST_F(DurablePromiseTest, FullStoreRefusesCommandsAndTellsThePlayers) {
  constexpr int kPlayers = 40;
  constexpr int kLimit = 15;
  constexpr int64_t kFirst = 830000;
  api_.FailNext("sendMessage", 60, 500, "Internal Server Error");
  std::vector<nlohmann::json> burst;
  for (int i = 0; i < kPlayers; ++i) {
    burst.push_back({{"message", FakeBotApi::TextMessage("!работать", kFirst + i, "Игрок")}});
  }
  const std::vector<int64_t> ids = api_.PushUpdates(std::move(burst));
  Bot& bot = StartBot({"REPLY_QUEUE_LIMIT=" + std::to_string(kLimit)});
  ASSERT_TRUE(api_.WaitForOffsetBeyond(ids.back(), kToldLimit));
  ASSERT_TRUE(told_.WaitPaid(kLimit, kToldLimit)) << told_.Paid();
  const auto deadline = std::chrono::steady_clock::now() + kToldLimit;
  while (std::chrono::steady_clock::now() < deadline && told_.Parts().size() < static_cast<size_t>(kPlayers)) {
    std::this_thread::sleep_for(20ms);  // the listener offers no wait for a count of chats
  }
  const auto parts = told_.Parts();
  ASSERT_EQ(parts.size(), static_cast<size_t>(kPlayers));
  size_t refused = 0;
  for (const auto& [chat, told] : parts) {
    SCOPED_TRACE(chat);
    ASSERT_EQ(told.size(), 1u);
    const bool paid = told[0].text.find(kPaid) != std::string::npos;
    if (!paid) {
      ++refused;
      EXPECT_EQ(told[0].text, "Бот перегружен, попробуй через минуту.");
    }
    EXPECT_EQ(
        db_->QueryValue("SELECT count(*) FROM users WHERE balance::numeric = 100 AND tg_id = " + std::to_string(chat)),
        paid ? "1" : "0");
  }
  EXPECT_EQ(refused, static_cast<size_t>(kPlayers - kLimit));
  EXPECT_EQ(db_->QueryValue("SELECT count(*) FROM bot_handled_updates"), std::to_string(kLimit));
  EXPECT_NE(bot.Log().find("commands refused before any effect"), std::string::npos);
}

// Regression: two instances with one reply owner (a shared directory, or
// the same REPLY_OWNER) both sent that owner's stored replies. The second one
// now ends at start with one line; once the first has died, the owner starts
// again at once (no lease to wait out).
TEST_F(DurablePromiseTest, OneLiveProcessPerReplyOwner) {
  constexpr int64_t kPlayer = 840000;
  Bot& first = StartBot({"REPLY_OWNER=shared-owner"});
  ASSERT_TRUE(api_.WaitForRequests("getUpdates", 1, kStartLimit));
  Bot& second = StartBot({"REPLY_OWNER=shared-owner"});
  EXPECT_EQ(second.process.WaitExit(kStartLimit), 1);
  EXPECT_NE(second.Log().find("another live instance sends the stored replies of owner 'shared-owner'"),
            std::string::npos);

  first.process.Signal(SIGKILL);
  ASSERT_EQ(first.process.WaitExit(kStartLimit), 128 + SIGKILL);
  StartBot({"REPLY_OWNER=shared-owner"});
  api_.PushText("!работать", kPlayer, "Игрок");
  ASSERT_TRUE(told_.WaitPaid(1, kToldLimit));
  EXPECT_EQ(PlayersPaid(kPlayer, 1), "1");
}

// Regression: with two live instances and only A cut off from PostgreSQL
// for 30 s, B took over A's stored replies while A lived, and both sent them:
// every player told twice. Now A sends nothing it cannot confirm as its own,
// and B leaves the replies of an owner whose process still holds its lock;
// A sends them once it is back. The cut outlasts A's lease and B's next
// take-over pass.
TEST_F(DurablePromiseTest, InstanceCutOffFromTheStoreNeverDoublesAReply) {
  constexpr int kPlayers = 90;
  constexpr int64_t kFirst = 850000;
  const char* pgPort = std::getenv("BOT_TEST_PG_PORT");
  ASSERT_NE(pgPort, nullptr);
  testsupport::TcpProxy proxy(std::stoi(pgPort));
  ASSERT_TRUE(proxy.Ok());
  std::vector<std::string> viaProxy = WebhookSettings();
  viaProxy.push_back("PSQL_TIMEOUT_MS=1000");
  // A reaches PostgreSQL only through the proxy.
  viaProxy.push_back("PSQL_HOST=127.0.0.1:" + std::to_string(proxy.Port()));
  Bot& cut = StartBot(viaProxy);
  Bot& b = StartBot(WebhookSettings());
  const int portA = WaitListening(cut);
  ASSERT_GT(portA, 0);
  ASSERT_GT(WaitListening(b), 0);
  {
    testsupport::FakeWebhookPoster toA({.targets = {{"127.0.0.1", portA}},
                                        .path = kPath,
                                        .secret = kSecret,
                                        .maxConnections = 40,
                                        .retryDelay = 20ms});
    for (int i = 0; i < kPlayers; ++i) toA.PostText("!работать", kFirst + i, "Игрок");
    ASSERT_TRUE(toA.WaitDelivered(kToldLimit)) << toA.Undelivered().size() << " updates without 200";
  }
  ASSERT_TRUE(told_.WaitPaid(10, kToldLimit));
  proxy.SetFlow(testsupport::TcpProxy::Flow::kDrop);
  const size_t atCut = told_.Paid();
  EXPECT_LT(atCut, static_cast<size_t>(kPlayers)) << "the cut came after the backlog";
  std::this_thread::sleep_for(21s);  // the lease (15 s) runs out and B's take-over pass (every 5 s) comes
  proxy.SetFlow(testsupport::TcpProxy::Flow::kPass);

  ASSERT_TRUE(told_.WaitPaid(kPlayers, kToldLimit)) << told_.Paid() << " of " << kPlayers << " told";
  ASSERT_TRUE(WaitStoreEmpty());
  for (Bot* bot : {&cut, &b}) {
    bot->process.Signal(SIGTERM);
    EXPECT_EQ(bot->process.WaitExit(kStartLimit), 0);
  }
  const auto parts = told_.Parts();
  size_t twice = 0;
  for (int i = 0; i < kPlayers; ++i) {
    auto it = parts.find(kFirst + i);
    ASSERT_NE(it, parts.end()) << "player " << kFirst + i << " never told";
    twice += it->second.size() != 1;
  }
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(PlayersPaid(kFirst, kPlayers), std::to_string(kPlayers));
}

// Regression: A died holding each chat's pay reply, the chat's next update
// went to B, and B told the cooldown text first and the pay 15-20 s later.
// B's newer reply now waits until the older one of its chat is sent.
TEST_F(DurablePromiseTest, OrderWithinAChatSurvivesATakeOver) {
  constexpr int kPlayers = 40;
  constexpr int64_t kFirst = 860000;
  Bot& a = StartBot(WebhookSettings());
  Bot& b = StartBot(WebhookSettings());
  const int portA = WaitListening(a);
  const int portB = WaitListening(b);
  ASSERT_GT(portA, 0);
  ASSERT_GT(portB, 0);
  auto options = [](int port) {
    return testsupport::FakeWebhookPoster::Options{
        .targets = {{"127.0.0.1", port}}, .path = kPath, .secret = kSecret, .maxConnections = 40, .retryDelay = 20ms};
  };
  {
    testsupport::FakeWebhookPoster toA(options(portA));
    for (int i = 0; i < kPlayers; ++i) {
      toA.Post({{"update_id", 7000 + i}, {"message", FakeBotApi::TextMessage("!работать", kFirst + i, "Игрок")}});
    }
    ASSERT_TRUE(toA.WaitDelivered(kToldLimit));
  }
  // Killed with most pay replies stored and unsent (30 a second go out).
  a.process.Signal(SIGKILL);
  ASSERT_EQ(a.process.WaitExit(kStartLimit), 128 + SIGKILL);
  EXPECT_LT(told_.Paid(), static_cast<size_t>(kPlayers)) << "the kill came after the replies";
  {
    testsupport::FakeWebhookPoster toB(options(portB));
    for (int i = 0; i < kPlayers; ++i) {
      toB.Post({{"update_id", 8000 + i}, {"message", FakeBotApi::TextMessage("!работать", kFirst + i, "Игрок")}});
    }
    ASSERT_TRUE(toB.WaitDelivered(kToldLimit));
  }
  ASSERT_TRUE(told_.WaitPaid(kPlayers, kToldLimit)) << told_.Paid() << " of " << kPlayers << " told";
  ASSERT_TRUE(WaitStoreEmpty());
  const auto parts = told_.Parts();
  for (int i = 0; i < kPlayers; ++i) {
    SCOPED_TRACE(kFirst + i);
    auto it = parts.find(kFirst + i);
    ASSERT_NE(it, parts.end());
    const auto& told = it->second;
    ASSERT_GE(told.size(), 2u);
    EXPECT_NE(told.front().text.find(kPaid), std::string::npos) << "told " << told.front().text << " first";
    EXPECT_EQ(told.back().text.rfind("Приходи через", 0), 0u) << "the cooldown last";
    // A pay accepted just before the kill may come again from B (the resend window).
    EXPECT_LE(told.size(), 3u);
  }
  EXPECT_EQ(PlayersPaid(kFirst, kPlayers), std::to_string(kPlayers));
}

// Regression: SIGKILLs at random moments of a paced burst told 11-15 players
// twice per 20 kills and more after an outage, since sent marks were written
// in batches after the answers. Now a reply goes out only once the store has
// confirmed it is still to be sent, and a sent mark follows within the
// writer's batch window: at most the calls then out, or just answered, come
// again after a kill.
TEST_F(DurablePromiseTest, KillsAtRandomMomentsOfAPacedBurstResendAtMostOnePerKill) {
  constexpr int kPlayers = 240;
  constexpr int kKills = 3;
  constexpr int64_t kFirst = 870000;
  std::vector<nlohmann::json> burst;
  for (int i = 0; i < kPlayers; ++i) {
    burst.push_back({{"message", FakeBotApi::TextMessage("!работать", kFirst + i, "Игрок")}});
  }
  api_.PushUpdates(std::move(burst));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(100, 1500);
  // Each run resumes the replies of the one before: one owner name.
  const std::vector<std::string> owner = {"REPLY_OWNER=killed-owner"};
  for (int k = 0; k < kKills; ++k) {
    Bot& bot = StartBot(owner);
    ASSERT_TRUE(told_.WaitPaid(told_.Paid() + 1, kToldLimit));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    bot.process.Signal(SIGKILL);
    ASSERT_EQ(bot.process.WaitExit(kStartLimit), 128 + SIGKILL);
  }
  EXPECT_LT(told_.Paid(), static_cast<size_t>(kPlayers)) << "the kills came after the burst";
  Bot& last = StartBot(owner);
  ASSERT_TRUE(told_.WaitPaid(kPlayers, kToldLimit)) << told_.Paid() << " of " << kPlayers << " told";
  ASSERT_TRUE(WaitStoreEmpty());
  last.process.Signal(SIGTERM);
  EXPECT_EQ(last.process.WaitExit(kStartLimit), 0);
  const auto parts = told_.Parts();
  size_t twice = 0;
  for (int i = 0; i < kPlayers; ++i) {
    auto it = parts.find(kFirst + i);
    ASSERT_NE(it, parts.end()) << "player " << kFirst + i << " never told";
    for (const auto& p : it->second) EXPECT_NE(p.text.find(kPaid), std::string::npos) << "told " << p.text;
    twice += it->second.size() - 1;
  }
  std::printf("[ %d kills ] replies sent again: %zu\n", kKills, twice);
  EXPECT_LE(twice, static_cast<size_t>(kKills));
  EXPECT_EQ(PlayersPaid(kFirst, kPlayers), std::to_string(kPlayers));
}

// Regression: with PostgreSQL away while a paced backlog went out, then a
// SIGKILL, 304 players were told twice: the sent marks of the replies that
// went out just before the outage could not be written, and the restart sent
// them again. They are kept in the local journal now and written first.
TEST_F(DurablePromiseTest, RepliesSentBeforeAnOutageAreNotSentAgainAfterAKill) {
  constexpr int kPlayers = 120;
  constexpr int64_t kFirst = 880000;
  const char* pgPort = std::getenv("BOT_TEST_PG_PORT");
  ASSERT_NE(pgPort, nullptr);
  testsupport::TcpProxy proxy(std::stoi(pgPort));
  ASSERT_TRUE(proxy.Ok());
  const std::vector<std::string> settings = {"REPLY_OWNER=outage-owner",
                                             "PSQL_HOST=127.0.0.1:" + std::to_string(proxy.Port())};
  std::vector<nlohmann::json> burst;
  for (int i = 0; i < kPlayers; ++i) {
    burst.push_back({{"message", FakeBotApi::TextMessage("!работать", kFirst + i, "Игрок")}});
  }
  api_.PushUpdates(std::move(burst));
  Bot& first = StartBot(settings);
  ASSERT_TRUE(told_.WaitPaid(20, kToldLimit));
  proxy.SetFlow(testsupport::TcpProxy::Flow::kDrop);
  const size_t atCut = told_.Paid();
  // Past the journal's delay, well inside the statements' time-outs (10 s).
  std::this_thread::sleep_for(2s);
  const std::string journal = first.dir + "/sent-marks.journal";
  const std::string kept = testsupport::ReadFile(journal);
  EXPECT_FALSE(kept.empty()) << "no sent mark waited for the store at the cut";
  first.process.Signal(SIGKILL);
  ASSERT_EQ(first.process.WaitExit(kStartLimit), 128 + SIGKILL);
  EXPECT_LT(told_.Paid(), static_cast<size_t>(kPlayers)) << "the cut came after the backlog";
  // The network is back: the server learns that the dead process's sessions
  // (its owner lock among them) are gone.
  proxy.CloseAll();
  proxy.SetFlow(testsupport::TcpProxy::Flow::kPass);

  Bot& again = StartBot(settings, first.dir);
  ASSERT_TRUE(told_.WaitPaid(kPlayers, kToldLimit)) << told_.Paid() << " of " << kPlayers << " told";
  ASSERT_TRUE(WaitStoreEmpty());
  EXPECT_EQ(testsupport::ReadFile(journal), "") << "the journal is emptied once the store has the marks";
  again.process.Signal(SIGTERM);
  EXPECT_EQ(again.process.WaitExit(kStartLimit), 0);
  const auto parts = told_.Parts();
  size_t twice = 0;
  for (int i = 0; i < kPlayers; ++i) {
    auto it = parts.find(kFirst + i);
    ASSERT_NE(it, parts.end()) << "player " << kFirst + i << " never told";
    size_t paid = 0;
    for (const auto& p : it->second) paid += p.text.find(kPaid) != std::string::npos;
    EXPECT_GE(paid, 1u) << "player " << kFirst + i;
    twice += paid > 1 ? paid - 1 : 0;
  }
  const size_t keptLines = static_cast<size_t>(std::count(kept.begin(), kept.end(), '\n'));
  std::printf("[ outage then kill ] %zu told at the cut, %zu sent marks journaled, %zu replies sent again\n", atCut,
              keptLines, twice);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(PlayersPaid(kFirst, kPlayers), std::to_string(kPlayers));
}

}  // namespace
