// A database that goes away or turns read-only: which failures run again,
// the pauses between runs, the pool emptied at the first sign, a refused
// connect told apart from "too many clients", and a change that waits out a
// read-only database instead of failing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/database.h"
#include "database/outage_wait.h"
#include "database/postgres.h"
#include "database/psql/exec.h"
#include "database/psql/leader.h"
#include "database/psql/store.h"
#include "database/psql/trip.h"
#include "support/env_guard.h"
#include "support/pg_fixture.h"
#include "support/store_changes.h"
#include "support/tcp_proxy.h"
#include "tessera/ops/logger.h"

namespace {

using namespace std::chrono_literals;
namespace psql = database::psql;
using psql::detail::SqlStateClass;
using testsupport::PortOf;
using testsupport::SetBalance;
using testsupport::WithPort;

TEST(ClassifySqlState, Table) {
  const struct {
    const char* sqlstate;
    SqlStateClass expected;
  } cases[] = {
      {"40001", SqlStateClass::kConflict},     // serialization failure
      {"40P01", SqlStateClass::kConflict},     // deadlock
      {"25006", SqlStateClass::kUnavailable},  // read-only transaction: a standby, or a demoted primary
      {"57P01", SqlStateClass::kUnavailable},  // admin shutdown
      {"57P02", SqlStateClass::kUnavailable},  // crash shutdown
      {"57P03", SqlStateClass::kUnavailable},  // cannot connect now: starting up
      {"08006", SqlStateClass::kUnavailable},  // connection failure
      {"08001", SqlStateClass::kUnavailable},  // cannot connect
      {"57014", SqlStateClass::kFinal},        // query canceled: the statement's own
      {"23505", SqlStateClass::kFinal},        // unique violation
      {"0A000", SqlStateClass::kFinal},        // a stale plan has its own path
      {"25P02", SqlStateClass::kFinal},        // in failed transaction
      {"08", SqlStateClass::kFinal},          {"", SqlStateClass::kFinal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sqlstate);
    EXPECT_EQ(psql::detail::ClassifySqlState(c.sqlstate), c.expected);
  }
}

TEST(ReadConnectFailure, TakesTheSqlstatesOutOfAVerboseMessage) {
  const struct {
    const char* name;
    const char* verbose;
    std::vector<std::string> sqlstates;
    const char* message;
  } cases[] = {
      {"too many clients",
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  53300: sorry, too many clients already\n"
       "LOCATION:  InitProcessing, postinit.c:123\n",
       {"53300"},
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  sorry, too many clients already\n"},
      {"refused: no server, no SQLSTATE",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
       "host and accepting TCP/IP connections?\n",
       {},
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
       "host and accepting TCP/IP connections?\n"},
      {"one line per host tried",
       "connection to server at \"a\", port 1 failed: FATAL:  57P03: the database system is starting up\n"
       "connection to server at \"b\", port 2 failed: ВАЖНО:  53300: too many connections for role \"bot\"\n",
       {"57P03", "53300"},
       "connection to server at \"a\", port 1 failed: FATAL:  the database system is starting up\n"
       "connection to server at \"b\", port 2 failed: ВАЖНО:  too many connections for role \"bot\"\n"},
      {"a colon and five capitals in the text are left alone",
       "FATAL:  password authentication failed: ABCDE",
       {},
       "FATAL:  password authentication failed: ABCDE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const database::ConnectFailure f = database::ReadConnectFailure(c.verbose);
    EXPECT_EQ(f.sqlstates, c.sqlstates);
    EXPECT_EQ(f.message, c.message);
  }
}

// The pauses of one wait, on a clock that moves only by them.
TEST(OutageWait, FirstRunAgainAtOnceThenDoublingPausesUpToTheLimit) {
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
    std::vector<int64_t> pauses;  // ms, in order, until Pause says no
  } cases[] = {
      {"no wait: once more at once", 0ms, {0}},
      {"a second", 1000ms, {0, 50, 100, 200, 400, 250}},
      {"capped at one second", 4000ms, {0, 50, 100, 200, 400, 800, 1000, 1000, 450}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<int64_t> pauses;
    database::OutageWait wait(
        c.limit,
        [&](std::chrono::milliseconds p) {
          pauses.push_back(p.count());
          now += p;
        },
        [&] { return now; });
    for (int i = 0; i < 20; ++i) {
      const size_t before = pauses.size();
      if (!wait.Pause()) break;
      if (pauses.size() == before) pauses.push_back(0);
    }
    EXPECT_EQ(pauses, c.pauses);
  }
}

// ---------------------------------------------------------------------------
// On the test cluster.

// The outage lines a pool wrote.
struct OutageLines {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  void Watch(database::PostgresPool& pool) {
    pool.SetOutageLog([this](bool, const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    });
  }
  std::vector<std::string> Taken() {
    std::lock_guard lock(mu);
    return lines;
  }
};

std::shared_ptr<database::PostgresPool> OpenPool(const std::string& dsn, std::chrono::milliseconds failoverWait,
                                                 size_t size = 4) {
  database::PostgresOptions options;
  options.poolSize = size;
  options.acquireWait = 5s;
  options.statementTimeout = 2s;
  options.failoverWait = failoverWait;
  auto [pool, err] = database::PostgresPool::Open(dsn, options);
  EXPECT_FALSE(err) << err->Message();
  return pool;
}

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Ok());
    ASSERT_TRUE(proxy_.Ok());
    ASSERT_TRUE(db_.Exec("INSERT INTO users (tg_id, name) VALUES (1, 'Игрок')"));
  }
  void TearDown() override { database::PostgresDatabase.reset(); }

  // A pool through the proxy, made the store's.
  std::shared_ptr<database::PostgresPool> ThroughProxy(std::chrono::milliseconds failoverWait) {
    auto pool = OpenPool(WithPort(db_.Dsn(), proxy_.Port()), failoverWait);
    if (pool) lines_.Watch(*pool);
    database::PostgresDatabase = pool;
    return pool;
  }

  testsupport::PgTestDatabase db_{testsupport::PgTestOptions{.loadSample = false, .setGlobal = false}};
  testsupport::TcpProxy proxy_{PortOf(db_.Dsn())};
  OutageLines lines_;
};

// Regression: after a restart, every idle connection was found dead one use
// at a time, and a read that met two of them failed.
TEST_F(FailoverTest, FirstSignOfAServerGoneEmptiesThePoolAndTheCallGoesOnAFreshConnection) {
  auto pool = ThroughProxy(5s);
  ASSERT_TRUE(pool);
  std::vector<database::PostgresPool::Lease> leases;
  for (int i = 0; i < 4; ++i) {
    auto [lease, err] = pool->Acquire();
    ASSERT_FALSE(err) << err->Message();
    leases.push_back(std::move(lease));
  }
  database::PostgresPool::Lease held = std::move(leases.back());
  leases.clear();  // three idle, one leased
  ASSERT_EQ(pool->OpenConnections(), 4u);

  proxy_.CloseAll();  // the server went away under every connection
  auto [user, err] = psql::GetUser(1);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(user.Name, "Игрок");
  // The idle ones closed at the first sign; the fresh one and the leased one are left.
  EXPECT_EQ(pool->OpenConnections(), 2u);
  held = database::PostgresPool::Lease();  // opened before the sign: closed, not kept
  EXPECT_EQ(pool->OpenConnections(), 1u);

  const auto lines = lines_.Taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("PostgreSQL is unreachable: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("PostgreSQL is back after ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

// Regression: any failed connect while connections were open was read as
// "too many clients", and callers waited for a connection that was not coming.
TEST_F(FailoverTest, RefusedConnectFailsAtOnceAndIsWaitedOutByTheChange) {
  auto pool = ThroughProxy(1s);
  ASSERT_TRUE(pool);
  auto [held, heldErr] = pool->Acquire();
  ASSERT_FALSE(heldErr);
  ASSERT_TRUE(proxy_.SetRefusing(true));
  const auto start = std::chrono::steady_clock::now();
  auto [none, err] = pool->Acquire();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Kind(), utils::ErrorKind::kBroken) << err->Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited for the acquire's wait";
  held = database::PostgresPool::Lease();

  // Refused for longer than the wait: the change's error comes once the wait has run out.
  const auto changeStart = std::chrono::steady_clock::now();
  const utils::Status failed = psql::ChangeUser(nullptr, 1, "Игрок", SetBalance(5));
  ASSERT_TRUE(failed);
  EXPECT_GE(std::chrono::steady_clock::now() - changeStart, 1s);
  EXPECT_EQ(db_.QueryValue("SELECT balance::text FROM users WHERE tg_id = 1"), "0");

  // Back while the change waits: it is done.
  std::thread back([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(proxy_.SetRefusing(false));
  });
  const utils::Status done = psql::ChangeUser(nullptr, 1, "Игрок", SetBalance(6));
  back.join();
  EXPECT_FALSE(done) << done->Message();
  EXPECT_EQ(db_.QueryValue("SELECT balance::text FROM users WHERE tg_id = 1"), "6");
}

TEST(FailoverTooManyClients, ConnectRefusedWith53300WaitsForAConnectionOfThePool) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .setGlobal = false});
  ASSERT_TRUE(db.Ok());
  const std::string role = "bot_limited_" + std::to_string(std::random_device{}() % 1000000);
  ASSERT_TRUE(db.Exec("CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 2"));
  struct DropRole {
    testsupport::PgTestDatabase& db;
    std::string role;
    ~DropRole() { db.Exec("DROP ROLE IF EXISTS " + role); }
  } dropRole{db, role};
  std::string dsn = db.Dsn();
  dsn.replace(dsn.find("://") + 3, dsn.find('@') - dsn.find("://") - 3, role);
  {
    auto pool = OpenPool(dsn, 1s);
    ASSERT_TRUE(pool);
    auto first = pool->Acquire();
    auto second = pool->Acquire();
    ASSERT_FALSE(first.err || second.err);
    std::thread giveBack([&] {
      std::this_thread::sleep_for(300ms);
      second.value = database::PostgresPool::Lease();
    });
    // The third is refused with 53300 while two work: it waits for one of them.
    auto third = pool->Acquire();
    giveBack.join();
    EXPECT_FALSE(third.err) << third.err->Message();
    EXPECT_EQ(pool->Stats().waits, 1u);
  }
  db.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role + "'");
}

// Regression: a login the server refuses (a password changed under the bot, a
// role that may no longer log in) was waited out like a failover, so every
// command hung for the whole wait before its error.
TEST(FailoverDeniedLogin, IsNoOutageToWaitOut) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .setGlobal = false});
  ASSERT_TRUE(db.Ok());
  const std::string role = "bot_denied_" + std::to_string(std::random_device{}() % 1000000);
  ASSERT_TRUE(db.Exec("CREATE ROLE " + role + " LOGIN"));
  struct DropRole {
    testsupport::PgTestDatabase& db;
    std::string role;
    ~DropRole() { db.Exec("DROP ROLE IF EXISTS " + role); }
  } dropRole{db, role};
  std::string dsn = db.Dsn();
  dsn.replace(dsn.find("://") + 3, dsn.find('@') - dsn.find("://") - 3, role);
  {
    auto pool = OpenPool(dsn, 10s, 2);
    ASSERT_TRUE(pool);
    auto [held, heldErr] = pool->Acquire();
    ASSERT_FALSE(heldErr);
    ASSERT_TRUE(db.Exec("ALTER ROLE " + role + " NOLOGIN"));
    const auto start = std::chrono::steady_clock::now();
    auto [none, err] = pool->Acquire();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Kind(), utils::ErrorKind::kDenied) << err->Message();
    EXPECT_EQ(err->Source(), utils::ErrorSource::kDatabase);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited as for a failover";
    // The connection that is open still works: nothing of the pool went.
    EXPECT_TRUE(held.Raw() != nullptr);
    EXPECT_EQ(pool->Stats().size, 1u);
  }
  db.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role + "'");
}

// Regression: a read-only server (a standby the address went to, a primary
// being demoted) failed every change with "cannot execute ... in a read-only
// transaction".
TEST(FailoverReadOnly, ChangeWaitsOutAReadOnlyServerWithinTheWaitAndFailsWithout) {
  const struct {
    const char* name;
    std::chrono::milliseconds wait;
    bool done;
  } cases[] = {{"waited out", 10s, true}, {"no wait", 0ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .setGlobal = false});
    ASSERT_TRUE(db.Ok());
    ASSERT_TRUE(db.Exec("INSERT INTO users (tg_id, name) VALUES (1, 'Игрок')"));
    ASSERT_TRUE(db.Exec("ALTER DATABASE " + db.Name() + " SET default_transaction_read_only = on"));
    auto pool = OpenPool(db.Dsn(), c.wait);
    ASSERT_TRUE(pool);
    database::PostgresDatabase = pool;
    std::thread writable([&] {
      std::this_thread::sleep_for(400ms);
      db.Exec("ALTER DATABASE " + db.Name() + " RESET default_transaction_read_only");
    });
    const utils::Status changed = psql::ChangeUser(nullptr, 1, "Игрок", SetBalance(7));
    writable.join();
    database::PostgresDatabase.reset();
    if (c.done) {
      EXPECT_FALSE(changed) << changed->Message();
      EXPECT_EQ(db.QueryValue("SELECT balance::text FROM users WHERE tg_id = 1"), "7");
    } else {
      ASSERT_TRUE(changed);
      EXPECT_NE(changed->Message().find("read-only"), std::string::npos) << changed->Message();
      EXPECT_EQ(db.QueryValue("SELECT balance::text FROM users WHERE tg_id = 1"), "0");
    }
  }
}

// Regression: a leader lock that could not be asked was logged as "another
// instance leads the passes", at every pass.
TEST_F(FailoverTest, LeaderGateSaysOnceThatTheLockCannotBeAskedAndNamesNoOtherLeader) {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  tessera::Logger logger;
  logger.Level(tessera::DEBUG)
      .AddWriters({[&](const tessera::LogLevel&, const std::string&, const std::string&,
                       const std::vector<tessera::LogValue>& m) {
        std::string line;
        for (const auto& v : m) line += v.Text();
        std::lock_guard lock(mu);
        lines.push_back(line);
      }});
  auto taken = [&] {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  };
  auto gate = psql::LeaderGate(std::make_shared<psql::SessionLeader>(WithPort(db_.Dsn(), proxy_.Port()),
                                                                     psql::kPassiveIncomeLockKey, nullptr, 500ms),
                               logger);
  EXPECT_TRUE(gate());
  EXPECT_EQ(taken(), std::vector<std::string>{"passive income: this instance leads the passes"});

  proxy_.CloseAll();
  ASSERT_TRUE(proxy_.SetRefusing(true));
  EXPECT_FALSE(gate());
  EXPECT_FALSE(gate());
  const auto failing = taken();
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_NE(failing[0].find("no passes until the leader lock can be asked again"), std::string::npos) << failing[0];

  ASSERT_TRUE(proxy_.SetRefusing(false));
  bool leading = false;
  for (int i = 0; i < 100 && !leading; ++i) {
    leading = gate();
    if (!leading) std::this_thread::sleep_for(50ms);  // until the server has dropped the old session's lock
  }
  EXPECT_TRUE(leading);
  for (const auto& line : taken()) EXPECT_EQ(line.find("another instance"), std::string::npos) << line;
}

// A commit whose answer was lost, looked up by its transaction's id: a
// transaction the server has never seen (its id lies in the server's future:
// a failover or a crash lost it with the old server) was not saved.
TEST_F(FailoverTest, InDoubtCommitIsAnsweredByWhatTheServerThatTakesWritesSaw) {
  auto pool = ThroughProxy(2s);
  ASSERT_TRUE(pool);
  const int64_t committed = std::stoll(db_.QueryValue("SELECT txid_current()"));
  const struct {
    const char* name;
    int64_t txid;
    std::optional<std::string> error;
  } cases[] = {
      {"committed", committed, std::nullopt},
      {"never seen", committed + 1000000, "connection lost while committing; the change was not saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const utils::Status got =
        psql::detail::ResolveInDoubt(std::to_string(c.txid), utils::Error("lost", utils::ErrorKind::kBroken));
    ASSERT_EQ(got.has_value(), c.error.has_value()) << (got ? got->Message() : "ok");
    if (got) {
      EXPECT_EQ(got->Message(), *c.error);
    }
  }
}

// The first host of the list takes no writes (a standby, as libpq sees it:
// transaction_read_only is on): with the default for several hosts the bot
// starts on the second one and its changes are stored there.
TEST(MultiHostList, StartsAndWritesOnAListWhoseFirstHostIsReadOnly) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .setGlobal = false});
  ASSERT_TRUE(db.Ok());
  ASSERT_TRUE(db.Exec("INSERT INTO users (tg_id, name) VALUES (1, 'Игрок')"));
  testsupport::PgPrivateCluster standby;
  ASSERT_TRUE(standby.Ok());
  ASSERT_TRUE(standby.Exec("postgres", "CREATE DATABASE " + db.Name()));
  ASSERT_TRUE(standby.Exec("postgres", "ALTER DATABASE " + db.Name() + " SET default_transaction_read_only = on"));
  testsupport::EnvGuard env;
  env.Set("PSQL_USER", std::getenv("BOT_TEST_PG_USER")).Set("PSQL_PASS", "").Set("PSQL_NAME", db.Name());
  env.Set("PSQL_HOST", "127.0.0.1:" + std::to_string(standby.Port()) + "," + std::getenv("BOT_TEST_PG_HOST") + ":" +
                           std::getenv("BOT_TEST_PG_PORT"));
  env.Set("PSQL_TARGET_SESSION_ATTRS", std::nullopt).Set("PSQL_FAILOVER_WAIT", "0");
  database::ConnectPostgres();
  ASSERT_TRUE(database::PostgresDatabase);
  const utils::Status changed = psql::ChangeUser(nullptr, 1, "Игрок", SetBalance(9));
  database::PostgresDatabase.reset();
  EXPECT_FALSE(changed) << changed->Message();
  EXPECT_EQ(db.QueryValue("SELECT balance::text FROM users WHERE tg_id = 1"), "9");
}

}  // namespace
