// build/bot at its default settings (durable replies, pacing, long polling)
// on the Patroni cluster scripts/test starts: a stream of "!работать" from new
// players while the primary is killed or switched over, reached through
// HAProxy or through a list of every node. Every player must be paid once and
// told once, nobody told an error, every reply within a minute of the fault.
// A bot given a host list that starts with a standby must find the primary.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/bot_harness.h"
#include "support/fake_bot_api.h"
#include "support/ha_cluster.h"
#include "support/pg_fixture.h"
#include "tests/main/bot_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::FakeBotApi;
using testsupport::HaCluster;

// The stream: this many players, one "!работать" each, one every kStreamGap
// (50 a second); the fault comes kFaultAfter into it.
constexpr int kStreamPlayers = 300;
constexpr auto kStreamGap = 20ms;
constexpr auto kFaultAfter = 2s;
// Every reply must have arrived within this of the fault.
constexpr auto kReplyLimit = 60s;
// The cluster must be whole again (leader, synchronous standby, all running) within this.
constexpr auto kHealthyLimit = 60s;
constexpr auto kExitLimit = 30s;
constexpr auto kStartLimit = 30s;
// What a log excerpt of a failure shows, and how many players a failure lists.
constexpr size_t kLogTailLines = 60;
constexpr size_t kListedPlayers = 15;

constexpr const char* kPaid = "Ты заработал";
constexpr const char* kErrorReply = "Во время выполнения команды произошла ошибка!";

// Accepted replies per chat with their arrival times.
class Replies {
 public:
  explicit Replies(FakeBotApi& api) {
    api.SetReplyListener([this](const testsupport::Reply& r) {
      if (r.refusal) return;
      const auto now = Clock::now();
      std::lock_guard lock(mu_);
      // Replies that waited for their chat arrive merged into one message: each counts.
      for (std::string& part : testsupport::ReplyParts({r.text})) byChat_[r.chatId].push_back({std::move(part), now});
      changed_.notify_all();
    });
  }
  struct One {
    std::string text;
    Clock::time_point time;
  };
  // Waits until every chat of [first, first + n) has a reply, the deadline
  // passes or stop() says to give up (checked every 100 ms).
  template <typename Stop>
  bool WaitChats(int64_t first, int n, Clock::time_point deadline, Stop stop) {
    std::unique_lock lock(mu_);
    while (Clock::now() < deadline) {
      int have = 0;
      for (int64_t id = first; id < first + n; ++id) have += byChat_.count(id) != 0;
      if (have == n) return true;
      if (stop()) return false;
      changed_.wait_for(lock, 100ms);
    }
    return false;
  }
  std::map<int64_t, std::vector<One>> ByChat() {
    std::lock_guard lock(mu_);
    return byChat_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int64_t, std::vector<One>> byChat_;  // guarded by mu_
};

// The last lines of text (all of it when it has fewer).
std::string Tail(const std::string& text, size_t lines) {
  size_t pos = text.size();
  for (size_t found = 0; found <= lines; ++found) {
    if (pos == 0) return text;
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

FakeBotApi::Options Limited() {
  FakeBotApi::Options o;
  o.sendLimits = testsupport::SendLimits::Telegram();
  return o;
}

class HaFailoverTest : public ::testing::Test {
 protected:
  HaFailoverTest() : api_(Limited()) {}

  void SetUp() override {
    ASSERT_TRUE(cluster_.Ok()) << cluster_.Error();
    std::string state;
    ASSERT_TRUE(cluster_.WaitHealthy(kHealthyLimit, &state)) << "the cluster is not healthy: " << state;
    dir_ = testsupport::FreshTempDir("bot-failover-test").string();
    static int counter = 0;
    db_ = "failover_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    // A copy of the database the cluster was started with (schema and sample data).
    Query("postgres", "CREATE DATABASE " + db_ + " TEMPLATE bot");
    if (HasFailure()) {
      db_.clear();
      return;
    }
    // Every standby has it before a bot may connect there: libpq tries no
    // further host after a server said the database does not exist.
    for (const auto& node : cluster_.Nodes()) {
      const auto deadline = Clock::now() + kHealthyLimit;
      HaCluster::Rows rows;
      std::string error;
      while (!cluster_.QueryNode(node, "postgres", "SELECT 1 FROM pg_database WHERE datname = '" + db_ + "'", &rows,
                                 &error) ||
             rows.empty()) {
        ASSERT_LT(Clock::now(), deadline) << node << " never had " << db_ << ": " << error;
        std::this_thread::sleep_for(50ms);  // replay offers no wait
      }
    }
  }

  void TearDown() override {
    if (started_) {
      bot_.Signal(SIGKILL);
      bot_.WaitExit(kExitLimit);
    }
    if (HasFailure() && !dir_.empty()) {
      ADD_FAILURE() << "cluster:\n"
                    << cluster_.Describe() << "bot output (last lines):\n"
                    << Tail(testsupport::ReadFile(dir_ + "/bot.log"), kLogTailLines) << "main.log (last lines):\n"
                    << Tail(testsupport::ReadFile(dir_ + "/main.log"), kLogTailLines);
    }
    std::string state;
    if (!db_.empty() && cluster_.WaitHealthy(kHealthyLimit, &state))
      Query("postgres", "DROP DATABASE " + db_ + " WITH (FORCE)");
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Runs sql on db on the primary; a failure is a test failure (and an empty result).
  HaCluster::Rows Query(const std::string& db, const std::string& sql) {
    HaCluster::Rows rows;
    std::string error;
    if (!cluster_.Query(db, sql, &rows, &error)) ADD_FAILURE() << sql << ": " << error;
    return rows;
  }

  // The bot at its default settings on the given PSQL_HOST, plus extra settings.
  void StartBot(const std::string& host, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {
        "TG_TOKEN=" + api_.Token(),
        "TG_API_URL=" + api_.BaseURL(),
        "PSQL_USER=postgres",
        "PSQL_PASS=",
        "PSQL_HOST=" + host,
        "PSQL_NAME=" + db_,
        // No MongoDB: MONGO_NAME stays unset, so every insert fails at once.
        "MONGO_USER=failover-test",
        "MONGO_PASS=failover-test",
        "MONGO_HOST=127.0.0.1",
        "NO_COLOR=1",
    };
    env.insert(env.end(), extra.begin(), extra.end());
    ASSERT_TRUE(bot_.Start(std::string(BOT_BINARY_DIR) + "/bot", env, dir_, dir_ + "/bot.log"));
    started_ = true;
  }

  // Whether the bot has exited (its status in exitStatus_ then).
  bool BotExited() {
    if (exitStatus_ < 0) exitStatus_ = bot_.WaitExit(0ms);
    return exitStatus_ >= 0;
  }

  // Checks that every player of [first, first + n) was told once that they
  // were paid, nobody was told an error, every reply came by the deadline,
  // and the database paid each of them once.
  void ExpectPaidAndToldOnce(int64_t first, int n, Clock::time_point deadline) {
    std::vector<std::string> missing, errors, twice, other, late;
    auto list = [&](std::vector<std::string>& into, int64_t id, const std::vector<Replies::One>& got) {
      if (into.size() >= kListedPlayers) return;
      std::ostringstream s;
      s << id;
      for (const auto& r : got) s << " [" << r.text.substr(0, 160) << "]";
      into.push_back(s.str());
    };
    size_t errorCount = 0, missingCount = 0, twiceCount = 0, lateCount = 0;
    const auto byChat = replies_.ByChat();
    for (int64_t id = first; id < first + n; ++id) {
      auto it = byChat.find(id);
      if (it == byChat.end()) {
        ++missingCount;
        list(missing, id, {});
        continue;
      }
      const auto& got = it->second;
      bool error = false;
      size_t paid = 0;
      for (const auto& r : got) {
        error |= r.text.find(kErrorReply) != std::string::npos;
        paid += r.text.find(kPaid) != std::string::npos;
        if (r.time > deadline) {
          ++lateCount;
          list(late, id, got);
        }
      }
      if (error) {
        ++errorCount;
        list(errors, id, got);
      } else if (!paid) {
        list(other, id, got);
      }
      // (The error reply's detail arrives as a part of its own: an error is counted once, above.)
      if (paid > 1 || (!error && got.size() > 1)) {
        ++twiceCount;
        list(twice, id, got);
      }
    }
    auto show = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& line : v) s += "\n  " + line;
      return s;
    };
    EXPECT_EQ(missingCount, 0u) << "players never answered (first " << kListedPlayers << "):" << show(missing);
    EXPECT_EQ(errorCount, 0u) << "players told an error:" << show(errors);
    EXPECT_TRUE(other.empty()) << "players told something else:" << show(other);
    EXPECT_EQ(twiceCount, 0u) << "players told more than once:" << show(twice);
    EXPECT_EQ(lateCount, 0u) << "replies after the limit:" << show(late);

    // The database: one row per player, paid once (a first work pays 100).
    const std::string range = std::to_string(first) + " AND " + std::to_string(first + n - 1);
    const auto count = Query(db_, "SELECT count(*) FROM users WHERE tg_id BETWEEN " + range);
    EXPECT_EQ(count, HaCluster::Rows{{std::to_string(n)}}) << "players' rows";
    std::string wrong;
    for (const auto& row :
         Query(db_, "SELECT tg_id, balance::text FROM users WHERE tg_id BETWEEN " + range +
                        " AND balance::numeric <> 100 ORDER BY tg_id LIMIT " + std::to_string(kListedPlayers)))
      wrong += "\n  " + row[0] + ": " + row[1];
    EXPECT_TRUE(wrong.empty()) << "players paid twice or never (balance):" << wrong;
  }

  // The longest pause between two commits of the players' rows that ends
  // after the fault, in seconds after it: "-0.1 .. +5.3". Needs
  // track_commit_timestamp (scripts/ha-cluster turns it on).
  std::string CommitGap(int64_t first, int n, std::chrono::system_clock::time_point fault) {
    HaCluster::Rows rows;
    std::string error;
    if (!cluster_.Query(db_,
                        "SELECT extract(epoch FROM pg_xact_commit_timestamp(xmin))::float8 FROM users "
                        "WHERE tg_id BETWEEN " +
                            std::to_string(first) + " AND " + std::to_string(first + n - 1) + " ORDER BY 1",
                        &rows, &error))
      return "unknown (" + error + ")";
    const double f = std::chrono::duration<double>(fault.time_since_epoch()).count();
    double from = 0, to = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
      const double before = std::stod(rows[i - 1][0]), at = std::stod(rows[i][0]);
      if (at > f && at - before > to - from) from = before, to = at;
    }
    if (to == 0) return "none";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%+.1f s .. %+.1f s", from - f, to - f);
    return buf;
  }

  HaCluster cluster_;
  FakeBotApi api_;
  // Declared after api_ and before bot_: it outlives every reply the bot can send.
  Replies replies_{api_};
  testsupport::BotProcess bot_;
  bool started_ = false;
  int exitStatus_ = -1;
  std::string dir_;
  std::string db_;
};

// ---------------------------------------------------------------------------
// A fault under the stream.

enum class Fault { kKillPrimary, kSwitchover };
enum class Route { kHaproxy, kHostList };

struct Case {
  const char* name;
  Fault fault;
  Route route;
  int64_t firstPlayer;  // each case its own players
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HaFailoverStreamTest : public HaFailoverTest, public ::testing::WithParamInterface<Case> {};

TEST_P(HaFailoverStreamTest, EveryPlayerIsPaidOnceAndToldOnceWithoutAnError) {
  const Case c = GetParam();
  if (c.route == Route::kHaproxy) {
    StartBot("127.0.0.1:" + std::to_string(cluster_.HaproxyPort()));
  } else {
    StartBot(cluster_.HostList(cluster_.Nodes()), {"PSQL_TARGET_SESSION_ATTRS=read-write"});
  }
  if (HasFatalFailure()) return;
  // The bot is up once it polls.
  const auto upBy = Clock::now() + kStartLimit;
  while (!api_.WaitForRequests("getUpdates", 1, 100ms)) {
    ASSERT_FALSE(BotExited()) << "the bot exited with status " << exitStatus_;
    ASSERT_LT(Clock::now(), upBy) << "the bot never polled";
  }

  const auto begin = Clock::now();
  std::thread stream([&] {
    for (int i = 0; i < kStreamPlayers; ++i) {
      std::this_thread::sleep_until(begin + i * kStreamGap);
      api_.PushUpdate({{"message", FakeBotApi::TextMessage("!работать", c.firstPlayer + i, "Игрок")}});
    }
  });

  std::this_thread::sleep_until(begin + kFaultAfter);
  const auto members = cluster_.Members();
  const std::string leader = HaCluster::WithRole(members, "leader");
  const std::string standby = HaCluster::WithRole(members, "sync_standby");
  const auto fault = Clock::now();
  const auto faultWall = std::chrono::system_clock::now();
  std::string error;
  bool faulted = false;
  if (c.fault == Fault::kKillPrimary) {
    faulted = cluster_.KillPostmaster(leader, &error);
  } else {
    faulted = cluster_.Switchover(leader, standby, &error) == 0;
  }
  stream.join();
  ASSERT_TRUE(faulted) << "the fault failed (leader " << leader << ", synchronous standby " << standby
                       << "): " << error;

  const auto deadline = fault + kReplyLimit;
  replies_.WaitChats(c.firstPlayer, kStreamPlayers, deadline, [&] { return BotExited(); });
  EXPECT_FALSE(BotExited()) << "the bot exited with status " << exitStatus_;
  const auto lastReply = [&] {
    Clock::time_point last = fault;
    for (const auto& [id, got] : replies_.ByChat())
      for (const auto& r : got) last = std::max(last, r.time);
    return last;
  }();

  std::string state;
  ASSERT_TRUE(cluster_.WaitHealthy(kHealthyLimit, &state)) << "the cluster did not recover: " << state;
  ExpectPaidAndToldOnce(c.firstPlayer, kStreamPlayers, deadline);
  std::printf(
      "[ %s ] %d players at 50/s, fault at +%.1f s (%s -> %s); commits paused %s around the fault; last "
      "reply %.1f s after the fault\n",
      c.name, kStreamPlayers, Seconds(fault - begin), leader.c_str(),
      c.fault == Fault::kSwitchover ? standby.c_str() : "failover",
      CommitGap(c.firstPlayer, kStreamPlayers, faultWall).c_str(), Seconds(lastReply - fault));

  // Everything taken was answered: an orderly stop leaves nothing behind.
  bot_.Signal(SIGTERM);
  EXPECT_EQ(bot_.WaitExit(kExitLimit), 0);
  EXPECT_TRUE(api_.Unconfirmed().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, HaFailoverStreamTest,
                         ::testing::Values(Case{"kill_primary_haproxy", Fault::kKillPrimary, Route::kHaproxy, 100000},
                                           Case{"switchover_haproxy", Fault::kSwitchover, Route::kHaproxy, 200000},
                                           Case{"switchover_host_list", Fault::kSwitchover, Route::kHostList, 300000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host list whose first host is a standby (and the default session
// attributes for several hosts): the bot starts and works on the primary.
TEST_F(HaFailoverTest, HostListStartingWithAStandbyFindsThePrimary) {
  constexpr int kPlayers = 20;
  constexpr int64_t kFirst = 400000;
  const auto members = cluster_.Members();
  std::vector<std::string> order;
  for (const auto& m : members)
    if (m.role != "leader") order.push_back(m.name);
  order.push_back(HaCluster::WithRole(members, "leader"));
  ASSERT_EQ(order.size(), cluster_.Nodes().size());

  StartBot(cluster_.HostList(order));
  if (HasFatalFailure()) return;
  for (int i = 0; i < kPlayers; ++i)
    api_.PushUpdate({{"message", FakeBotApi::TextMessage("!работать", kFirst + i, "Игрок")}});
  const auto deadline = Clock::now() + kReplyLimit;
  replies_.WaitChats(kFirst, kPlayers, deadline, [&] { return BotExited(); });
  ASSERT_FALSE(BotExited()) << "the bot exited with status " << exitStatus_ << " on " << cluster_.HostList(order);
  ExpectPaidAndToldOnce(kFirst, kPlayers, deadline);
}

}  // namespace
