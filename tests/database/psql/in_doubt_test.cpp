// A locked change whose connection is lost while it commits: the answer
// follows what the database did, never the lost reply.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "database/database.h"
#include "database/postgres.h"
#include "database/psql/store.h"
#include "support/pg_fixture.h"
#include "support/recording_journal.h"
#include "support/store_changes.h"
#include "tessera/durability/reply_capture.h"

namespace {

using namespace std::chrono_literals;
namespace psql = database::psql;
using testsupport::SetBalance;

// How long the test waits for the change to reach its commit.
constexpr int kWaitPolls = 1000;
constexpr auto kWaitPoll = 10ms;

std::string ReadSchema() {
  std::ifstream in(testsupport::PgTestDatabase::RepoRoot() + "/db/schema.sql");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A change that stores replies, made in scope: both come out of the commit.
psql::UserChange SetBalanceAndAnswer(tessera::send::UpdateScope& scope, int64_t value) {
  return [&scope, value](psql::UserTx&, psql::User& user) -> utils::Result<psql::Change> {
    user.Balance = utils::Amount::FromInt(value);
    for (const char* text : {"first", "second"}) {
      scope.Capture()->Add(tessera::send::Reply{77, "sendMessage", {{"chat_id", 77}, {"text", text}}, 0, {}});
    }
    return {psql::Change::kSave, utils::Ok()};
  };
}

// The server commits, then waits for a standby that never comes; the test
// ends that backend there, so the client loses the reply of a commit that
// happened: the whole answer of the write, the stored replies' ids among it.
// The change is answered as done, and its replies go on with their ids, so
// that each is removed from the store once sent.
TEST(InDoubtCommit, CommittedChangeIsAnsweredAsDone) {
  testsupport::PgPrivateCluster cluster;
  ASSERT_TRUE(cluster.Ok());
  ASSERT_TRUE(cluster.Exec("postgres", "CREATE DATABASE game"));
  ASSERT_TRUE(cluster.Exec("game", ReadSchema() + "; INSERT INTO users (tg_id, name) VALUES (1, 'Игрок')"));
  ASSERT_TRUE(cluster.Exec("postgres", "ALTER DATABASE game SET synchronous_commit = on"));
  ASSERT_TRUE(cluster.Exec("postgres", "ALTER SYSTEM SET synchronous_standby_names = 'nobody'"));
  ASSERT_TRUE(cluster.Exec("postgres", "SELECT pg_reload_conf()"));

  auto [pool, err] = database::PostgresPool::Open(cluster.Dsn("game"), database::PostgresOptions{});
  ASSERT_FALSE(err) << err->Message();
  database::PostgresDatabase = pool;

  testsupport::RecordingJournal journal(true, 100);
  utils::Status changed = utils::Error("not run");
  std::thread change([&] {
    tessera::send::UpdateScope scope(31, &journal);
    changed = psql::ChangeUser(&scope, 1, "Игрок", SetBalanceAndAnswer(scope, 777));
  });
  std::string pid;
  for (int i = 0; i < kWaitPolls && pid.empty(); ++i) {
    pid = cluster.QueryValue("postgres", "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
    if (pid.empty()) std::this_thread::sleep_for(kWaitPoll);
  }
  ASSERT_FALSE(pid.empty()) << "the change never reached its commit";
  ASSERT_TRUE(cluster.Exec("postgres", "SELECT pg_terminate_backend(" + pid + ")"));
  change.join();

  EXPECT_FALSE(changed) << changed->Message();
  ASSERT_TRUE(cluster.Exec("postgres", "ALTER SYSTEM RESET synchronous_standby_names"));
  ASSERT_TRUE(cluster.Exec("postgres", "SELECT pg_reload_conf()"));
  EXPECT_EQ(cluster.QueryValue("game", "SELECT balance::text FROM users WHERE tg_id = 1"), "777");
  ASSERT_EQ(journal.stored.size(), 2u);
  EXPECT_EQ(journal.committed.size(), 2u);
  EXPECT_EQ(cluster.QueryValue("game", "SELECT string_agg(id::text, ',' ORDER BY id) FROM bot_replies"),
            std::to_string(journal.stored[0].id) + "," + std::to_string(journal.stored[1].id));
  EXPECT_NE(journal.stored[0].id, 0);
  database::PostgresDatabase.reset();
}

// A deferred trigger ends its own backend while the commit runs it, so the
// transaction is rolled back and the client loses the reply.
// A change whose commit is rolled back as its connection goes runs again (it
// changed nothing); one rolled back at every run is answered as an error once
// the failover wait has run out.
TEST(InDoubtCommit, RolledBackChangeIsAnsweredAsAnError) {
  constexpr auto kWait = 1s;
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .failoverWait = kWait});
  ASSERT_TRUE(db.Ok());
  ASSERT_TRUE(
      db.Exec("INSERT INTO users (tg_id, name) VALUES (1, 'Игрок');"
              "CREATE FUNCTION cut_connection() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
              "  PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(10); RETURN NULL; END $$;"
              "CREATE CONSTRAINT TRIGGER cut AFTER UPDATE ON users DEFERRABLE INITIALLY DEFERRED"
              "  FOR EACH ROW WHEN (NEW.balance = 666) EXECUTE FUNCTION cut_connection();"));

  const auto start = std::chrono::steady_clock::now();
  const utils::Status err = psql::ChangeUser(nullptr, 1, "Игрок", SetBalance(666));
  ASSERT_TRUE(err);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kWait);
  EXPECT_EQ(err->Message(), "connection lost while committing; the change was not saved");
  EXPECT_EQ(db.QueryValue("SELECT balance::text FROM users WHERE tg_id = 1"), "0");
  // The pool goes on with a fresh connection.
  EXPECT_FALSE(psql::ChangeUser(nullptr, 1, "Игрок", SetBalance(5)));
  EXPECT_EQ(db.QueryValue("SELECT balance::text FROM users WHERE tg_id = 1"), "5");
}

}  // namespace
