// The PostgreSQL URL, start-up's connection, the pool and the Redis handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/postgres.h"
#include "database/psql/store.h"
#include "database/redis.h"
#include "support/env_guard.h"
#include "support/pg_fixture.h"

namespace database {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testsupport::EnvGuard;

TEST(GetDSN, HostOnlyDefaultsWhenUnset) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "postgresql://bot:p%40ss@localhost/game?sslmode=disable"},
      {"empty", "", "postgresql://bot:p%40ss@/game?sslmode=disable"},
      {"set", "db.local:5433", "postgresql://bot:p%40ss@db.local:5433/game?sslmode=disable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.Set("PSQL_USER", "bot");
    env.Set("PSQL_PASS", "p%40ss");
    env.Set("PSQL_NAME", "game");
    env.Set("PSQL_HOST", c.host);
    EXPECT_EQ(getDSN(), c.expected);
  }
}

// The settings for several hosts and for TLS: each value percent-encoded as
// one parameter of the URL, so that no value adds a parameter of its own.
TEST(GetDSN, SessionAttrsAndTlsSettingsEachMakeOneParameter) {
  struct Case {
    const char* name;
    std::string host;
    std::map<std::string, std::string> set;
    const char* query;
  };
  const std::vector<Case> cases = {
      {"one host", "db:5432", {}, "sslmode=disable"},
      {"several hosts: read-write", "db1:5432,db2:5432", {}, "sslmode=disable&target_session_attrs=read-write"},
      {"several hosts, set",
       "db1,db2",
       {{"PSQL_TARGET_SESSION_ATTRS", "any"}},
       "sslmode=disable&target_session_attrs=any"},
      {"one host, set",
       "db",
       {{"PSQL_TARGET_SESSION_ATTRS", "primary"}},
       "sslmode=disable&target_session_attrs=primary"},
      {"empty values are unset",
       "db1,db2",
       {{"PSQL_TARGET_SESSION_ATTRS", ""}, {"PSQL_SSLMODE", ""}, {"PSQL_SSLROOTCERT", ""}},
       "sslmode=disable&target_session_attrs=read-write"},
      {"verify-full with its files",
       "db",
       {{"PSQL_SSLMODE", "verify-full"},
        {"PSQL_SSLROOTCERT", "/etc/bot/ca.crt"},
        {"PSQL_SSLCERT", "/etc/bot/my cert.pem"},
        {"PSQL_SSLKEY", "/etc/bot/key#1.pem"}},
       "sslmode=verify-full&sslrootcert=/etc/bot/ca.crt&sslcert=/etc/bot/my%20cert.pem&sslkey=/etc/bot/key%231.pem"},
      {"a path cannot add a parameter",
       "db",
       {{"PSQL_SSLROOTCERT", "/tmp/ca.crt&sslmode=disable"}},
       "sslmode=disable&sslrootcert=/tmp/ca.crt%26sslmode%3Ddisable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.Set("PSQL_USER", "bot").Set("PSQL_PASS", "pw").Set("PSQL_NAME", "game").Set("PSQL_HOST", c.host);
    for (const char* name :
         {"PSQL_TARGET_SESSION_ATTRS", "PSQL_SSLMODE", "PSQL_SSLROOTCERT", "PSQL_SSLCERT", "PSQL_SSLKEY"}) {
      env.Set(name, std::nullopt);
    }
    for (const auto& [name, value] : c.set) env.Set(name, value);
    EXPECT_FALSE(CheckPostgresSettings());
    EXPECT_EQ(getDSN(), "postgresql://bot:pw@" + c.host + "/game?" + c.query);
  }
}

TEST(CheckPostgresSettings, RefusesWhatLibpqDoesNotTakeInOneLineNamingTheSetting) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"PSQL_SSLMODE", "verify-full", true},
      {"PSQL_SSLMODE", "disable", true},
      {"PSQL_SSLMODE", "verify_full", false},
      {"PSQL_SSLMODE", "disable&sslrootcert=/x", false},
      {"PSQL_SSLMODE", "REQUIRE", false},
      {"PSQL_TARGET_SESSION_ATTRS", "read-write", true},
      {"PSQL_TARGET_SESSION_ATTRS", "prefer-standby", true},
      {"PSQL_TARGET_SESSION_ATTRS", "master", false},
      {"PSQL_TARGET_SESSION_ATTRS", "read-write&sslmode=disable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    EnvGuard env;
    env.Set("PSQL_SSLMODE", std::nullopt).Set("PSQL_TARGET_SESSION_ATTRS", std::nullopt).Set(c.name, c.value);
    const utils::Status err = CheckPostgresSettings();
    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_EQ(err->Message().rfind(std::string(c.name) + " must be one of ", 0), 0u) << err->Message();
      EXPECT_EQ(err->Message().find('\n'), std::string::npos);
    }
  }
}

TEST(ConnectPostgresDeathTest, RefusedSettingEndsStartUpWithOneLineAndStatusOne) {
  EnvGuard env;
  env.Set("PSQL_HOST", "127.0.0.1:1").Set("PSQL_SSLMODE", "verify-fully");
  EXPECT_EXIT(ConnectPostgres(), ::testing::ExitedWithCode(1),
              ::testing::ContainsRegex("^[0-9/]{10} [0-9:]{8} PSQL_SSLMODE must be one of disable, allow, prefer, "
                                       "require, verify-ca, verify-full\n$"));
}

TEST(ConnectPostgresDeathTest, UnreachableServerEndsWithStatusOneAndNoPassword) {
  EnvGuard env;
  env.Set("PSQL_USER", "bot");
  env.Set("PSQL_PASS", "TopSecretPassw0rd");
  env.Set("PSQL_HOST", "127.0.0.1:1");
  env.Set("PSQL_NAME", "game");
  EXPECT_EXIT(ConnectPostgres(), ::testing::ExitedWithCode(1),
              ::testing::AllOf(::testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} .*127\\.0\\.0\\.1"),
                               Not(HasSubstr("TopSecretPassw0rd")), Not(HasSubstr("postgresql://"))));
}

// libpq quotes the piece of the URL it cannot parse; a short password or one
// split by a raw "@" must not come through that way.
TEST(ConnectPostgresDeathTest, UnparsablePasswordNeverReachesTheMessage) {
  for (const std::string password : {"%z", "ab@cd%zz"}) {
    SCOPED_TRACE(password);
    EnvGuard env;
    env.Set("PSQL_USER", "bot");
    env.Set("PSQL_PASS", password);
    env.Set("PSQL_HOST", "127.0.0.1:1");
    env.Set("PSQL_NAME", "game");
    EXPECT_EXIT(ConnectPostgres(), ::testing::ExitedWithCode(1),
                ::testing::AllOf(Not(HasSubstr("%z")), Not(HasSubstr("cd%")), Not(HasSubstr("ab@"))));
  }
}

TEST(ConnectPostgres, OpensThePoolOnTheTestDatabase) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .setGlobal = false});
  ASSERT_TRUE(db.Ok());
  EnvGuard env;
  env.Set("PSQL_USER", std::getenv("BOT_TEST_PG_USER"));
  env.Set("PSQL_PASS", "");
  env.Set("PSQL_HOST", std::string(std::getenv("BOT_TEST_PG_HOST")) + ":" + std::getenv("BOT_TEST_PG_PORT"));
  env.Set("PSQL_NAME", db.Name());
  env.Set("PSQL_POOL_SIZE", "3");
  ConnectPostgres();
  ASSERT_TRUE(PostgresDatabase);
  EXPECT_EQ(PostgresDatabase->Capacity(), 3u);
  EXPECT_EQ(PostgresDatabase->OpenConnections(), 1u);
  auto [works, err] = psql::GetAllWorks();
  EXPECT_FALSE(err);
  EXPECT_EQ(works.size(), 1u);
  const auto ctx = MakeDatabaseContext();
  EXPECT_EQ(ctx.PostgresSQL, PostgresDatabase);
  PostgresDatabase.reset();
}

TEST(PostgresOptions, PoolSizeSetting) {
  struct Case {
    std::optional<std::string> value;
    size_t expected;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, kDefaultPostgresPoolSize},
                                         {"4", 4},
                                         {"0", kDefaultPostgresPoolSize},
                                         {"-2", kDefaultPostgresPoolSize},
                                         {"8x", kDefaultPostgresPoolSize}}) {
    SCOPED_TRACE(c.value.value_or("unset"));
    EnvGuard env;
    env.Set("PSQL_POOL_SIZE", c.value);
    EXPECT_EQ(PostgresOptions::FromEnv().poolSize, c.expected);
  }
}

TEST(PostgresOptions, TimeoutSetting) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds expected;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, kDefaultPostgresStatementTimeout},
                                         {"2500", std::chrono::milliseconds{2500}},
                                         {"100", std::chrono::milliseconds{100}},
                                         {"99", kDefaultPostgresStatementTimeout},
                                         {"600001", kDefaultPostgresStatementTimeout},
                                         {"10s", kDefaultPostgresStatementTimeout}}) {
    SCOPED_TRACE(c.value.value_or("unset"));
    EnvGuard env;
    env.Set("PSQL_TIMEOUT_MS", c.value);
    EXPECT_EQ(PostgresOptions::FromEnv().statementTimeout, c.expected);
  }
}

TEST(PostgresOptions, FailoverWaitSetting) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds expected;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, kDefaultPostgresFailoverWait},
                                         {"0", std::chrono::milliseconds{0}},
                                         {"3", std::chrono::milliseconds{3000}},
                                         {"60", std::chrono::milliseconds{60000}},
                                         {"61", kDefaultPostgresFailoverWait},
                                         {"-1", kDefaultPostgresFailoverWait},
                                         {"5s", kDefaultPostgresFailoverWait}}) {
    SCOPED_TRACE(c.value.value_or("unset"));
    EnvGuard env;
    env.Set("PSQL_FAILOVER_WAIT", c.value);
    EXPECT_EQ(PostgresOptions::FromEnv().failoverWait, c.expected);
  }
}

TEST(WithConnectionOptions, AddsKeepalivesAndUserTimeoutUnlessTheUrlSetsThem) {
  const std::string all =
      "connect_timeout=10&keepalives=1&keepalives_idle=10&keepalives_interval=5&keepalives_count=3&"
      "tcp_user_timeout=2500";
  struct Case {
    std::string url, expected;
  };
  for (const auto& c : std::vector<Case>{
           {"postgresql://bot@db/game", "postgresql://bot@db/game?" + all},
           {"postgresql://bot@db/game?sslmode=disable", "postgresql://bot@db/game?sslmode=disable&" + all},
           {"postgresql://bot@db/game?tcp_user_timeout=0&keepalives_idle=60",
            "postgresql://bot@db/game?tcp_user_timeout=0&keepalives_idle=60&connect_timeout=10&keepalives=1&"
            "keepalives_interval=5&keepalives_count=3"},
           {"host=db dbname=game",
            "host=db dbname=game connect_timeout=10 keepalives=1 keepalives_idle=10 keepalives_interval=5 "
            "keepalives_count=3 tcp_user_timeout=2500"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WithConnectionOptions(c.url, std::chrono::milliseconds{2500}), c.expected);
  }
}

TEST(PostgresPool, WaitIsBoundedAndAReturnedConnectionIsReused) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .setGlobal = false});
  ASSERT_TRUE(db.Ok());
  auto [pool, err] = PostgresPool::Open(db.Dsn(), PostgresOptions{2, std::chrono::milliseconds{30}});
  ASSERT_FALSE(err) << err->Message();
  auto first = pool->Acquire();
  auto second = pool->Acquire();
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(pool->OpenConnections(), 2u);
  auto third = pool->Acquire();
  ASSERT_TRUE(third.err);
  EXPECT_THAT(third.err->Message(), HasSubstr("no free PostgreSQL connection"));
  first.value = PostgresPool::Lease();  // gives the connection back
  auto again = pool->Acquire();
  EXPECT_FALSE(again.err);
  EXPECT_EQ(pool->OpenConnections(), 2u);
  second.value.MarkBroken();
  second.value = PostgresPool::Lease();
  EXPECT_EQ(pool->OpenConnections(), 1u);
}

// A pool of one connection, held by the test, and callers that queue for it
// one after the other, each recording whether it was served.
class OneConnectionPool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Ok());
    auto [pool, err] = PostgresPool::Open(db_.Dsn(), PostgresOptions{1, std::chrono::seconds{10}});
    ASSERT_FALSE(err) << err->Message();
    pool_ = pool;
    auto held = pool_->Acquire();
    ASSERT_FALSE(held.err);
    held_ = std::move(held.value);
  }

  // Starts a caller that asks for the connection, waiting at most `wait`;
  // returns once it waits in the queue.
  std::thread Queue(const std::string& name, std::chrono::milliseconds wait) {
    const uint64_t waitsBefore = pool_->Stats().waits;
    std::thread t([this, name, wait] {
      auto lease = pool_->Acquire(wait);
      std::lock_guard lock(mu_);
      seen_.push_back(name + (lease.err ? ":timeout" : ":served"));
    });
    while (pool_->Stats().waits == waitsBefore) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return t;
  }

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  testsupport::PgTestDatabase db_{testsupport::PgTestOptions{.loadSample = false, .setGlobal = false}};
  std::shared_ptr<PostgresPool> pool_;
  PostgresPool::Lease held_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
};

// Callers that wait are served in the order they came, and one that comes
// when a connection is given back queues behind them instead of taking it.
TEST_F(OneConnectionPool, WaitersAreServedInArrivalOrder) {
  std::vector<std::thread> waiters;
  for (const char* name : {"a", "b", "c", "d"}) waiters.push_back(Queue(name, std::chrono::seconds(10)));
  // Given back and asked for again at once, by the same thread: the waiters
  // come first. (The late one may or may not have to wait: the four can be
  // through before it asks.)
  held_ = PostgresPool::Lease();
  auto late = pool_->Acquire();
  ASSERT_FALSE(late.err);
  {
    std::lock_guard lock(mu_);
    seen_.push_back("late:served");
  }
  late.value = PostgresPool::Lease();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"a:served", "b:served", "c:served", "d:served", "late:served"}));
}

// A waiter whose wait runs out leaves the queue; those behind it keep their
// place, and one that was dropped as broken makes room for the oldest waiter.
TEST_F(OneConnectionPool, TimedOutAndBrokenConnectionsKeepTheQueueGoing) {
  std::thread a = Queue("a", std::chrono::seconds(10));
  std::thread b = Queue("b", std::chrono::milliseconds(50));
  std::thread c = Queue("c", std::chrono::seconds(10));
  b.join();  // gives up while a waits ahead of it
  held_.MarkBroken();
  held_ = PostgresPool::Lease();  // closed: a opens a new connection
  a.join();
  c.join();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"b:timeout", "a:served", "c:served"}));
  EXPECT_EQ(pool_->Stats().errors, 1u);
  EXPECT_EQ(pool_->OpenConnections(), 1u);
}

TEST(PostgresPool, ReconnectsAfterTheServerDroppedTheConnection) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.poolSize = 1});
  ASSERT_TRUE(db.Ok());
  ASSERT_FALSE(psql::GetAllWorks().err);
  ASSERT_TRUE(
      db.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
              "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  ::testing::internal::CaptureStdout();
  auto [works, err] = psql::GetAllWorks();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err->Message();
  EXPECT_EQ(works.size(), 6u);
}

TEST(PostgresPool, ScrubRemovesCredentials) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .setGlobal = false});
  ASSERT_TRUE(db.Ok());
  // A password the server ignores (trust authentication) but the pool knows.
  const std::string dsn = "postgresql://" + std::string(std::getenv("BOT_TEST_PG_USER")) + ":Hunter2Secret@" +
                          std::getenv("BOT_TEST_PG_HOST") + ":" + std::getenv("BOT_TEST_PG_PORT") + "/" + db.Name() +
                          "?sslmode=disable";
  auto [pool, err] = PostgresPool::Open(dsn, PostgresOptions{});
  ASSERT_FALSE(err) << err->Message();
  const std::string scrubbed =
      pool->Scrub("failed: " + dsn + " password=Hunter2Secret host=x and Hunter2Secret again\n");
  EXPECT_THAT(scrubbed, Not(HasSubstr("Hunter2Secret")));
  EXPECT_THAT(scrubbed, HasSubstr("password=***"));
  EXPECT_EQ(scrubbed.back(), 'n');
}

// Regression: a password with "?" or "#" as it stands in the URL was printed
// in part by the start-up refusal (the masking cut it only at "@", ":" and
// "/"). libpq's own messages for these URLs, through the pool.
TEST(PostgresPool, ConnectErrorsKeepNoPieceOfThePassword) {
  for (const char* password : {"Zq/Xv?Wk", "Zq?Xv#Wk@Jy%zz", "Zq@Xv:Wk", "Zq@Xv[Wk", "Zq/Xv#Wk"}) {
    SCOPED_TRACE(password);
    const std::string dsn = "postgresql://bot:" + std::string(password) + "@127.0.0.1:1/db?sslmode=disable";
    auto [pool, err] = PostgresPool::Open(dsn, PostgresOptions{});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Source(), utils::ErrorSource::kDatabase);
    for (const char* piece : {"Zq", "Xv", "Wk", "Jy", "zz"}) EXPECT_THAT(err->Message(), Not(HasSubstr(piece)));
  }
}

// The server takes only three connections of this role, the pool would open
// sixteen: the refused ones wait for the three, and no operation fails.
TEST(PostgresPool, RefusedConnectionsWaitForTheWorkingOnes) {
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .setGlobal = false});
  ASSERT_TRUE(db.Ok());
  const std::string role = "limited_" + db.Name();
  ASSERT_TRUE(db.Exec("CREATE ROLE " + role +
                      " LOGIN CONNECTION LIMIT 3;"
                      "GRANT ALL ON ALL TABLES IN SCHEMA public TO " +
                      role +
                      ";"
                      "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " +
                      role +
                      ";"
                      "INSERT INTO users (tg_id, name) SELECT g, 'p' FROM generate_series(1, 8) g;"));
  const std::string dsn = "postgresql://" + role + "@" + std::getenv("BOT_TEST_PG_HOST") + ":" +
                          std::getenv("BOT_TEST_PG_PORT") + "/" + db.Name() + "?sslmode=disable";
  {
    auto [pool, err] = PostgresPool::Open(dsn, PostgresOptions{16, kDefaultPostgresAcquireWait});
    ASSERT_FALSE(err) << err->Message();
    PostgresDatabase = pool;
    constexpr int kThreads = 24;
    constexpr int kPerThread = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const utils::Status err = psql::ChangeUserByID(
              nullptr, 1 + (t + i) % 8, [](psql::UserTx&, psql::User& user) -> utils::Result<psql::Change> {
                user.Exp += 1;
                return {psql::Change::kSave, utils::Ok()};
              });
          if (err) {
            ++failures;
            ADD_FAILURE() << err->Message();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(db.QueryValue("SELECT sum(exp) FROM users"), std::to_string(kThreads * kPerThread));
    const PoolStats stats = PostgresPoolStats();
    EXPECT_EQ(stats.errors, 0u);
    EXPECT_GT(stats.waits, 0u);
    EXPECT_LE(stats.size, 3u);
    EXPECT_EQ(stats.inUse, 0u);
    PostgresDatabase.reset();
  }
  EXPECT_TRUE(db.Exec("DROP OWNED BY " + role + "; DROP ROLE " + role));
}

TEST(PingPostgres, AnswersAndGoesOnAfterALostConnection) {
  {
    const utils::Status err = PingPostgres(std::chrono::milliseconds{1000});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), "PostgreSQL is not connected");
  }
  testsupport::PgTestDatabase db(testsupport::PgTestOptions{.loadSample = false, .poolSize = 1});
  ASSERT_TRUE(db.Ok());
  EXPECT_FALSE(PingPostgres(std::chrono::milliseconds{5000}));
  ASSERT_TRUE(
      db.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
              "WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  const utils::Status err = PingPostgres(std::chrono::milliseconds{5000});
  EXPECT_FALSE(err) << err->Message();
  const PoolStats stats = PostgresPoolStats();
  EXPECT_EQ(stats.size, 1u);
  EXPECT_EQ(stats.inUse, 0u);
}

TEST(RedisHandle, KeepsTheAddressAndNeverConnects) {
  struct Case {
    std::optional<std::string> host;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "localhost"}, {"", "localhost"}, {"cache", "cache"}}) {
    SCOPED_TRACE(c.expected);
    EnvGuard env;
    env.Set("REDIS_HOST", c.host);
    ConnectRedis();
    ASSERT_TRUE(RedisClient);
    EXPECT_EQ(RedisClient->Host(), c.expected);
    EXPECT_EQ(RedisClient->Port(), 6379);
    EXPECT_EQ(RedisClient->Database(), 0);
    EXPECT_FALSE(RedisClient->Connected());
    EXPECT_EQ(MakeDatabaseContext().Redis, RedisClient);
  }
  RedisClient.reset();
}

TEST(RedisHandle, CommandToAClosedPortIsAnError) {
  RedisHandle redis("127.0.0.1", 1, 0);
  auto [reply, err] = redis.Command({"PING"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Message(), HasSubstr("redis: "));
  EXPECT_FALSE(redis.Connected());
}

}  // namespace
}  // namespace database
