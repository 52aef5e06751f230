// The store behind a network that goes silent with its sockets open: every
// call ends by the statement timeout with an error of kind kTimeout, no
// connection that missed it is handed out again, the store works again soon
// after the database answers, and a commit whose answer never came is
// answered by what the database did. The leader lock's session is bounded
// the same way.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/postgres.h"
#include "database/psql/leader.h"
#include "database/psql/reply_store.h"
#include "database/psql/store.h"
#include "support/pg_fixture.h"
#include "support/recording_journal.h"
#include "support/store_changes.h"
#include "support/tcp_proxy.h"
#include "tessera/durability/reply_capture.h"

namespace {

using namespace std::chrono_literals;
namespace psql = database::psql;
using testsupport::PortOf;
using testsupport::SetBalance;
using testsupport::WithPort;
using Flow = testsupport::TcpProxy::Flow;

constexpr auto kTimeout = 500ms;
// How long the store may take to work again once the database answers.
constexpr auto kRecovery = 10s;

// A pool through the proxy, made the store's, with a short statement timeout.
std::shared_ptr<database::PostgresPool> OpenThrough(const testsupport::TcpProxy& proxy, const std::string& dsn,
                                                    std::chrono::milliseconds timeout) {
  database::PostgresOptions options;
  options.poolSize = 4;
  options.acquireWait = 2s;
  options.statementTimeout = timeout;
  auto [pool, err] = database::PostgresPool::Open(WithPort(dsn, proxy.Port()), options);
  EXPECT_FALSE(err) << err->Message();
  database::PostgresDatabase = pool;
  return pool;
}

struct Call {
  const char* name;
  std::function<utils::Status()> run;
};

const std::vector<Call> kCalls = {
    {"GetUser", [] { return psql::GetUser(1).err; }},
    {"GetOrCreateUser", [] { return psql::GetOrCreateUser(2, "Новичок").err; }},
    {"ChangeUser", [] { return psql::ChangeUser(nullptr, 1, "Игрок", SetBalance(5)); }},
    {"GetAllWorks", [] { return psql::GetAllWorks().err; }},
    {"SaveUser",
     [] {
       psql::User user;
       user.ID = 1;
       user.TelegramID = 1;
       return psql::SaveUser(user);
     }},
};

class SilentDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Ok());
    ASSERT_TRUE(proxy_.Ok());
    ASSERT_TRUE(db_.Exec("INSERT INTO users (tg_id, name) VALUES (1, 'Игрок')"));
    pool_ = OpenThrough(proxy_, db_.Dsn(), kTimeout);
    ASSERT_TRUE(pool_);
  }
  void TearDown() override { database::PostgresDatabase.reset(); }

  testsupport::PgTestDatabase db_{testsupport::PgTestOptions{.loadSample = false, .setGlobal = false}};
  testsupport::TcpProxy proxy_{PortOf(db_.Dsn())};
  std::shared_ptr<database::PostgresPool> pool_;
};

TEST_F(SilentDatabaseTest, EveryCallEndsByTheTimeoutAndTheStoreWorksSoonAfter) {
  for (const Call& call : kCalls) ASSERT_FALSE(call.run()) << call.name;
  {
    auto first = pool_->Acquire();
    auto second = pool_->Acquire();
    ASSERT_FALSE(first.err || second.err);
  }
  ASSERT_EQ(pool_->OpenConnections(), 2u);
  proxy_.SetFlow(Flow::kDrop);
  // The first call meets the silence on an idle connection; the idle one
  // left, which went through the same network, is closed with it. The
  // other calls meet it opening new ones.
  for (const Call& call : kCalls) {
    SCOPED_TRACE(call.name);
    const auto start = std::chrono::steady_clock::now();
    const utils::Status err = call.run();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    // A commit sent into the silence cannot be told; everything else timed out.
    if (std::string(call.name) == "SaveUser" || std::string(call.name) == "ChangeUser") {
      EXPECT_TRUE(err->Kind() == utils::ErrorKind::kTimeout || err->Kind() == utils::ErrorKind::kInDoubt)
          << err->Message();
    } else {
      EXPECT_EQ(err->Kind(), utils::ErrorKind::kTimeout) << err->Message();
    }
    EXPECT_EQ(err->Message().find("postgresql://"), std::string::npos) << err->Message();
    // The statement's timeout, the connection's own, and a resolve of a
    // commit's outcome at most; never an unbounded wait.
    EXPECT_LT(took, 4 * kTimeout + 1s);
    EXPECT_EQ(pool_->OpenConnections(), 0u);
  }
  EXPECT_EQ(pool_->Stats().inUse, 0u);

  proxy_.SetFlow(Flow::kPass);
  const int accepted = proxy_.Accepted();
  const auto until = std::chrono::steady_clock::now() + kRecovery;
  utils::Status last = utils::Error("not run");
  while (last && std::chrono::steady_clock::now() < until) {
    last = psql::ChangeUser(nullptr, 1, "Игрок", SetBalance(42));
    if (last) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(last) << last->Message();
  EXPECT_GT(proxy_.Accepted(), accepted);  // on a fresh connection
  EXPECT_EQ(db_.QueryValue("SELECT balance::text FROM users WHERE tg_id = 1"), "42");
  for (const Call& call : kCalls) EXPECT_FALSE(call.run()) << call.name;
}

// Connections that stayed idle through the silence are still sound; one that
// carried a statement into it is never handed out again, even once its
// late answer could arrive.
TEST_F(SilentDatabaseTest, HeldAnswerNeverReachesTheNextCaller) {
  ASSERT_FALSE(psql::GetUser(1).err);
  proxy_.SetFlow(Flow::kHold);
  const utils::Status err = psql::GetAllWorks().err;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Kind(), utils::ErrorKind::kTimeout);
  proxy_.SetFlow(Flow::kPass);  // the held answer of the works read goes through now
  auto [user, userErr] = psql::GetUser(1);
  ASSERT_FALSE(userErr) << userErr->Message();
  EXPECT_EQ(user.TelegramID, 1);
  EXPECT_EQ(user.Name, "Игрок");
}

// The leader lock's session goes silent: asking ends by the timeout, not
// leading, and once the database answers the instance leads again on a
// fresh session (the silent one's lock went with it).
TEST_F(SilentDatabaseTest, LeaderLockGivesASilentSessionUpAndLeadsAgainAfter) {
  psql::SessionLeader leader(WithPort(db_.Dsn(), proxy_.Port()), psql::kPassiveIncomeLockKey, nullptr, kTimeout);
  auto [leading, err] = leader.Lead();
  ASSERT_FALSE(err) << err->Message();
  ASSERT_TRUE(leading);
  proxy_.SetFlow(Flow::kDrop);
  const auto start = std::chrono::steady_clock::now();
  auto silent = leader.Lead();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4 * kTimeout + 1s);
  EXPECT_TRUE(silent.err);
  EXPECT_FALSE(silent.value);

  proxy_.SetFlow(Flow::kPass);
  const auto until = std::chrono::steady_clock::now() + kRecovery;
  bool again = false;
  while (!again && std::chrono::steady_clock::now() < until) {
    again = leader.Lead().value;
    if (!again) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(again);
}

std::string ReadSchema() {
  std::ifstream in(testsupport::PgTestDatabase::RepoRoot() + "/db/schema.sql");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The server commits while waiting for a standby; the network goes silent
// on the change's connection before the commit's answer can come. A fresh
// connection learns that the commit happened.
TEST(SilentCommit, CommittedChangeIsAnsweredAsDone) {
  testsupport::PgPrivateCluster cluster;
  ASSERT_TRUE(cluster.Ok());
  ASSERT_TRUE(cluster.Exec("postgres", "CREATE DATABASE game"));
  ASSERT_TRUE(cluster.Exec("game", ReadSchema() + "; INSERT INTO users (tg_id, name) VALUES (1, 'Игрок')"));
  ASSERT_TRUE(cluster.Exec("postgres", "ALTER DATABASE game SET synchronous_commit = on"));
  ASSERT_TRUE(cluster.Exec("postgres", "ALTER SYSTEM SET synchronous_standby_names = 'nobody'"));
  ASSERT_TRUE(cluster.Exec("postgres", "SELECT pg_reload_conf()"));
  testsupport::TcpProxy proxy(PortOf(cluster.Dsn("game")));
  ASSERT_TRUE(proxy.Ok());
  auto pool = OpenThrough(proxy, cluster.Dsn("game"), 2s);
  ASSERT_TRUE(pool);

  utils::Status changed = utils::Error("not run");
  std::thread change([&] { changed = psql::ChangeUser(nullptr, 1, "Игрок", SetBalance(777)); });
  std::string pid;
  for (int i = 0; i < 1000 && pid.empty(); ++i) {
    pid = cluster.QueryValue("postgres", "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
    if (pid.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pid.empty()) << "the change never reached its commit";
  proxy.SetFlowOfOpen(Flow::kDrop, Flow::kDrop);
  ASSERT_TRUE(cluster.Exec("postgres", "ALTER SYSTEM RESET synchronous_standby_names"));
  ASSERT_TRUE(cluster.Exec("postgres", "SELECT pg_reload_conf()"));
  change.join();

  EXPECT_FALSE(changed) << changed->Message();
  EXPECT_EQ(cluster.QueryValue("game", "SELECT balance::text FROM users WHERE tg_id = 1"), "777");
  database::PostgresDatabase.reset();
}

// The network goes silent towards the bot while the change's write and
// commit run: the server commits, and the answers, the stored replies' ids
// among them, never come. The change is answered as done, and its replies
// go on with the ids they have in the store, so that each is removed once sent.
TEST(SilentCommit, RepliesOfACommitWhoseAnswerIsLostKeepTheirIds) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false});
  ASSERT_TRUE(db.Ok());
  ASSERT_TRUE(db.Exec("INSERT INTO users (tg_id, name) VALUES (1, 'Игрок')"));
  testsupport::TcpProxy proxy(PortOf(db.Dsn()));
  ASSERT_TRUE(proxy.Ok());
  auto pool = OpenThrough(proxy, db.Dsn(), 1s);
  ASSERT_TRUE(pool);

  testsupport::RecordingJournal journal(true, 100);
  tessera::send::UpdateScope scope(31, &journal);
  const utils::Status changed =
      psql::ChangeUser(&scope, 1, "Игрок", [&](psql::UserTx&, psql::User& user) -> utils::Result<psql::Change> {
        user.Balance = utils::Amount::FromInt(777);
        for (const char* text : {"first", "second"}) {
          scope.Capture()->Add(tessera::send::Reply{77, "sendMessage", {{"chat_id", 77}, {"text", text}}, 0, {}});
        }
        proxy.SetFlowOfOpen(Flow::kPass, Flow::kDrop);
        return {psql::Change::kSave, utils::Ok()};
      });

  EXPECT_FALSE(changed) << changed->Message();
  EXPECT_EQ(db.QueryValue("SELECT balance::text FROM users WHERE tg_id = 1"), "777");
  ASSERT_EQ(journal.stored.size(), 2u);
  EXPECT_EQ(journal.committed.size(), 2u);
  EXPECT_NE(journal.stored[0].id, 0);
  EXPECT_EQ(db.QueryValue("SELECT string_agg(id::text, ',' ORDER BY id) FROM bot_replies"),
            std::to_string(journal.stored[0].id) + "," + std::to_string(journal.stored[1].id));
  database::PostgresDatabase.reset();
}

// The commit happens, its answer is lost, and the database cannot be reached
// until the change has given up asking: the change ends in doubt, and its
// replies go to the journal as such. Once the store answers again, it tells
// that the transaction committed and which replies it stored.
TEST(SilentCommit, RepliesOfACommitInDoubtAreFoundOnceTheStoreAnswers) {
  testsupport::PgPrivateCluster cluster;
  ASSERT_TRUE(cluster.Ok());
  ASSERT_TRUE(cluster.Exec("postgres", "CREATE DATABASE game"));
  ASSERT_TRUE(cluster.Exec("game", ReadSchema() + "; INSERT INTO users (tg_id, name) VALUES (1, 'Игрок')"));
  ASSERT_TRUE(cluster.Exec("postgres", "ALTER DATABASE game SET synchronous_commit = on"));
  ASSERT_TRUE(cluster.Exec("postgres", "ALTER SYSTEM SET synchronous_standby_names = 'nobody'"));
  ASSERT_TRUE(cluster.Exec("postgres", "SELECT pg_reload_conf()"));
  testsupport::TcpProxy proxy(PortOf(cluster.Dsn("game")));
  ASSERT_TRUE(proxy.Ok());
  auto pool = OpenThrough(proxy, cluster.Dsn("game"), 1s);
  ASSERT_TRUE(pool);

  testsupport::RecordingJournal journal(true, 100);
  utils::Status changed;
  std::thread change([&] {
    tessera::send::UpdateScope scope(41, &journal);
    changed =
        psql::ChangeUser(&scope, 1, "Игрок", [&scope](psql::UserTx&, psql::User& user) -> utils::Result<psql::Change> {
          user.Balance = utils::Amount::FromInt(777);
          for (const char* text : {"first", "second"}) {
            scope.Capture()->Add(tessera::send::Reply{77, "sendMessage", {{"chat_id", 77}, {"text", text}}, 0, {}});
          }
          return {psql::Change::kSave, utils::Ok()};
        });
  });
  std::string pid;
  for (int i = 0; i < 1000 && pid.empty(); ++i) {
    pid = cluster.QueryValue("postgres", "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
    if (pid.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pid.empty()) << "the change never reached its commit";
  // Committed on the server; the bot hears nothing more, not even from a new connection.
  proxy.SetFlow(Flow::kDrop);
  ASSERT_TRUE(cluster.Exec("postgres", "ALTER SYSTEM RESET synchronous_standby_names"));
  ASSERT_TRUE(cluster.Exec("postgres", "SELECT pg_reload_conf()"));
  change.join();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Kind(), utils::ErrorKind::kInDoubt) << changed->Message();
  EXPECT_TRUE(journal.committed.empty());
  ASSERT_EQ(journal.inDoubt.size(), 1u);
  EXPECT_EQ(journal.doubtful, 2u);

  proxy.SetFlow(Flow::kPass);
  psql::PgReplyStore store(pool);
  std::optional<std::vector<tessera::send::StoredReply>> found;
  for (int i = 0; i < 100 && !found; ++i) {
    auto [rows, err] = store.RepliesOfTransaction("me", journal.inDoubt[0]);
    if (!err) found = rows;
    if (!found) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(found) << "the store never told";
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].params, R"({"chat_id":77,"text":"first"})");
  EXPECT_EQ((*found)[1].params, R"({"chat_id":77,"text":"second"})");
  auto [none, err] = store.RepliesOfTransaction("me", "1");
  ASSERT_FALSE(err);
  EXPECT_TRUE(none && none->empty()) << "an old transaction stored nothing of ours";
  database::PostgresDatabase.reset();
}

}  // namespace
