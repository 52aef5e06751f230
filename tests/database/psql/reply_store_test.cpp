// The PostgreSQL reply store: the bot's tables made at start-up (or named to
// the operator when the role may not make them), each chat's order through
// batches, leases and take-over between instances, and the handled marks.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/postgres.h"
#include "database/psql/reply_store.h"
#include "database/psql/trip.h"
#include "support/pg_fixture.h"
#include "support/pg_session.h"

namespace {

using namespace std::chrono_literals;
namespace psql = database::psql;
using tessera::send::StoredReply;

// The text goes into params as it stands, with no JSON built around it, so tests can tell replies
// apart by params alone. The id is not set here; it is known only after the store's Append.
StoredReply Reply(int64_t chat, const std::string& text, const std::string& owner, int64_t update = 0) {
  StoredReply r;
  r.chat = chat;
  r.method = "sendMessage";
  r.params = text;
  r.owner = owner;
  r.updateId = update;
  return r;
}

// Keeps the order of the list, so comparing two results checks their order as well as their
// members.
std::vector<int64_t> Ids(const std::vector<StoredReply>& rs) {
  std::vector<int64_t> out;
  for (const auto& r : rs) out.push_back(r.id);
  return out;
}

std::vector<std::string> Texts(const std::vector<StoredReply>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.params);
  return out;
}

// Owners a and b start with 60 second leases, so a take-over in a test must leave their replies
// alone unless the test ends the lease itself.
class ReplyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Ok());
    store_ = std::make_unique<psql::PgReplyStore>(db_.Pool());
    ASSERT_FALSE(store_->RenewLease("a", 60s));
    ASSERT_FALSE(store_->RenewLease("b", 60s));
  }
  // Takes the batch by value because the store writes the new ids into it; the returned copy is
  // how tests learn them. The message after << is evaluated only when the check fails, so an empty
  // err is not dereferenced.
  std::vector<StoredReply> Append(std::vector<StoredReply> rs) {
    auto err = store_->Append(rs);
    EXPECT_FALSE(err) << err->Message();
    return rs;
  }
  std::vector<StoredReply> Next(const std::string& owner, int64_t after = 0, size_t limit = 1000) {
    auto [rs, err] = store_->Next(owner, after, limit);
    EXPECT_FALSE(err) << err->Message();
    return rs;
  }

  // Declared before store_, so the store is destroyed first and the database it works on after it.
  testsupport::PgTestDatabase db_{testsupport::PgTestOptions{false, false, 4}};
  std::unique_ptr<psql::PgReplyStore> store_;
};

// Texts that a hand-made array literal gets wrong: quotes, backslashes,
// commas, braces, the word NULL, empty, multi-line and non-ASCII.
TEST_F(ReplyStoreTest, BatchKeepsOrderAndEveryTextExactly) {
  const std::vector<std::string> texts = {R"({"chat_id":1,"text":"Ты заработал 1'000¥"})",
                                          R"(a "quoted" \ back\\slash)",
                                          "a,b}{c",
                                          "NULL",
                                          "",
                                          "line\nline",
                                          "{}"};
  std::vector<StoredReply> batch;
  // Chats alternate 10, 20, 10 and so on, and update ids run from 500 to 506, so a value that
  // slips to a neighbouring row shows up in the checks below.
  for (size_t i = 0; i < texts.size(); ++i) batch.push_back(Reply(i % 2 ? 20 : 10, texts[i], "a", 500 + i));
  // One row with another method shows that the method is kept per reply, not once for the batch.
  batch[3].method = "sendPhoto";
  const auto stored = Append(batch);
  // Ids must rise in batch order, because Next returns replies by id and that is what keeps a
  // chat's messages in sequence.
  for (size_t i = 1; i < stored.size(); ++i) EXPECT_LT(stored[i - 1].id, stored[i].id) << i;

  const auto next = Next("a");
  ASSERT_EQ(next.size(), texts.size());
  EXPECT_EQ(Ids(next), Ids(stored));
  EXPECT_EQ(Texts(next), texts);
  for (size_t i = 0; i < next.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(next[i].chat, batch[i].chat);
    EXPECT_EQ(next[i].method, batch[i].method);
    EXPECT_EQ(next[i].updateId, batch[i].updateId);
    EXPECT_EQ(next[i].owner, "a");
  }
}

TEST_F(ReplyStoreTest, NextPagesInIdOrderAndMarkSentRemovesABatch) {
  std::vector<StoredReply> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(Reply(i % 7, "r" + std::to_string(i), "a"));
  const auto stored = Append(batch);

  const auto first = Next("a", 0, 300);
  ASSERT_EQ(first.size(), 300u);
  const auto second = Next("a", first.back().id, 300);
  ASSERT_EQ(second.size(), 300u);
  EXPECT_EQ(second.front().id, stored[300].id);

  EXPECT_FALSE(store_->MarkSent(Ids(first), "a"));
  EXPECT_FALSE(store_->MarkSent(Ids(first), "a"));  // a second mark of the same batch changes nothing
  EXPECT_FALSE(store_->MarkFailed(stored[999].id));
  auto [stats, err] = store_->Stats();
  ASSERT_FALSE(err);
  EXPECT_EQ(stats.depth, 699u);
  EXPECT_EQ(Next("a").front().id, stored[300].id);
}

TEST_F(ReplyStoreTest, StatsGiveTheOldestWait) {
  auto [empty, err] = store_->Stats();
  ASSERT_FALSE(err);
  EXPECT_EQ(empty.depth, 0u);
  // An empty queue gives a zero wait and no error, so a caller needs no special case for having no
  // oldest row.
  EXPECT_EQ(empty.oldest, 0ms);

  const auto stored = Append({Reply(1, "old", "a"), Reply(1, "new", "a")});
  // Only the first row is aged, so the wait must come from the oldest reply and not the newest.
  // The upper bound of 12 minutes leaves the test a minute for its own run.
  ASSERT_TRUE(db_.Exec("UPDATE bot_replies SET created_at = now() - interval '11 minutes' WHERE id = " +
                       std::to_string(stored[0].id)));
  auto [stats, err2] = store_->Stats();
  ASSERT_FALSE(err2);
  EXPECT_EQ(stats.depth, 2u);
  EXPECT_GE(stats.oldest, 11min);
  EXPECT_LT(stats.oldest, 12min);
}

// An instance that died (lease ran out) or never had a lease leaves its
// replies to the first instance that takes over; a live one keeps them.
TEST_F(ReplyStoreTest, TakeOverGetsTheRepliesOfDeadOwnersOnly) {
  ASSERT_FALSE(store_->RenewLease("dead", 1ms));
  // The owner ghost never renewed a lease, so it has no lease row at all, while dead has one that
  // has run out. Both count as gone.
  Append({Reply(1, "dead-1", "dead"), Reply(2, "b-1", "b"), Reply(1, "dead-2", "dead"), Reply(3, "ghost", "ghost"),
          Reply(4, "a-1", "a")});
  // Sets the end of the lease in the past instead of sleeping, so the result does not hang on how
  // fast the 1 ms lease runs out.
  ASSERT_TRUE(db_.Exec("UPDATE bot_reply_owners SET lease_until = now() - interval '1 second' WHERE owner = 'dead'"));

  auto [taken, err] = store_->TakeOver("a");
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(Texts(taken), (std::vector<std::string>{"dead-1", "dead-2", "ghost"}));
  // Taken replies keep their ids. They were stored before a-1, so they come ahead of it even
  // though a got them later.
  EXPECT_EQ(Texts(Next("a")), (std::vector<std::string>{"dead-1", "dead-2", "ghost", "a-1"}));
  EXPECT_EQ(Texts(Next("b")), (std::vector<std::string>{"b-1"}));
  EXPECT_EQ(db_.QueryValue("SELECT count(*) FROM bot_reply_owners WHERE owner = 'dead'"), "0");

  // Nothing is left to take, and a second taker gets nothing of a's.
  auto [again, err2] = store_->TakeOver("b");
  ASSERT_FALSE(err2);
  EXPECT_TRUE(again.empty());
}

// An owner whose lease ran out but whose process still holds its owner lock
// (alive, only cut off from the store) keeps its replies: only it knows which
// of them went out. Once its session is gone they are taken over.
TEST_F(ReplyStoreTest, LiveOwnerLockKeepsTheRepliesAfterTheLease) {
  Append({Reply(1, "cut-1", "cut")});
  auto [opened, openErr] = testsupport::PgSession::Open(db_.Dsn());
  ASSERT_FALSE(openErr) << openErr->Message();
  auto session = std::make_unique<testsupport::PgSession>(std::move(opened));
  ASSERT_FALSE(session->Run("SELECT pg_advisory_lock(" + std::to_string(psql::ReplyOwnerLockKey("cut")) + ")").err);
  auto [kept, err] = store_->TakeOver("a");
  ASSERT_FALSE(err) << err->Message();
  EXPECT_TRUE(kept.empty());
  session.reset();
  // The server frees the lock once it has seen the session end.
  std::vector<StoredReply> taken;
  for (int i = 0; i < 200 && taken.empty(); ++i) {
    auto [t, err2] = store_->TakeOver("a");
    ASSERT_FALSE(err2);
    taken = t;
    if (taken.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Texts(taken), (std::vector<std::string>{"cut-1"}));
}

// Before each send: a reply still its owner's under a lease that lasts the
// margin goes; one behind an older reply of its chat held by another owner,
// or under a lease about to end, waits; one taken over (or gone) is dropped.
TEST_F(ReplyStoreTest, CheckSendFencesTakenOverRepliesAndKeepsEachChatsOrder) {
  const auto rows =
      Append({Reply(1, "b-first", "b"), Reply(1, "a-second", "a"), Reply(2, "a-other", "a"), Reply(3, "b-taken", "b")});
  using V = tessera::send::SendVerdict;
  auto check = [&](const std::string& owner, std::chrono::milliseconds margin) {
    auto [v, err] = store_->CheckSend(owner, {rows[1].id, rows[2].id, rows[3].id, 999999}, margin, {});
    EXPECT_FALSE(err);
    std::map<int64_t, V> out(v.begin(), v.end());
    return std::vector<V>{out[rows[1].id], out[rows[2].id], out[rows[3].id], out[999999]};
  };
  EXPECT_EQ(check("a", 5s), (std::vector<V>{V::kWait, V::kSend, V::kDrop, V::kDrop}));
  EXPECT_EQ(check("a", 2min), (std::vector<V>{V::kWait, V::kWait, V::kDrop, V::kDrop})) << "the lease ends too soon";
  ASSERT_FALSE(store_->MarkSent({rows[0].id}, "a")) << "not a's: stays";
  EXPECT_EQ(check("a", 5s)[0], V::kWait);
  // b's sent mark rides in b's next check: then a's reply may go.
  auto [bCheck, bErr] = store_->CheckSend("b", {}, 5s, {rows[0].id});
  ASSERT_FALSE(bErr);
  EXPECT_EQ(check("a", 5s)[0], V::kSend);
}

// A check whose removals another statement has in flight (the writer's, its
// transaction not yet committed) waits for it rather than answer while the
// chat's last reply may still be stored: once the other commits, the chat's
// next reply may go; when the other rolls back, the check removes the reply
// itself. Either way none of the removed is stored once the check answers.
TEST_F(ReplyStoreTest, CheckWaitsForARemovalInFlightAndThenLetsTheChatsNextReplyGo) {
  using V = tessera::send::SendVerdict;
  for (const char* end : {"COMMIT", "ROLLBACK"}) {
    const auto rows = Append({Reply(1, "sent", "a"), Reply(1, "next", "a")});
    auto [opened, openErr] = testsupport::PgSession::Open(db_.Dsn());
    ASSERT_FALSE(openErr) << openErr->Message();
    testsupport::PgSession writer = std::move(opened);
    ASSERT_FALSE(writer.Run("BEGIN; DELETE FROM bot_replies WHERE id = " + std::to_string(rows[0].id)).err);
    auto check = std::async(std::launch::async, [&] { return store_->CheckSend("a", {rows[1].id}, 5s, {rows[0].id}); });
    EXPECT_EQ(check.wait_for(300ms), std::future_status::timeout) << end << ": answered with the removal in flight";
    ASSERT_FALSE(writer.Run(end).err);
    auto [verdicts, err] = check.get();
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(verdicts, (std::vector<std::pair<int64_t, V>>{{rows[1].id, V::kSend}})) << end;
    EXPECT_EQ(Texts(Next("a")), std::vector<std::string>{"next"}) << end;
    ASSERT_FALSE(store_->MarkSent({rows[1].id}, "a"));
  }
}

// The check keeps to lookups by id however the table changed since its
// connection first ran it: settled while the table was nearly empty, the
// connection's plan scanned the whole heap at each check, and a heap grown by
// replies stored and removed since (dead rows, long texts) made every stored
// send wait longer.
TEST_F(ReplyStoreTest, CheckReadsByIdAfterTheTableGrewOnItsConnection) {
  database::PostgresOptions one;
  one.poolSize = 1;
  auto [sendPool, openErr] = database::PostgresPool::Open(db_.Dsn(), one);
  ASSERT_FALSE(openErr) << openErr->Message();
  psql::PgReplyStore store(db_.Pool(), sendPool);
  // The statistics of the check's own session (sent at once, not within a second).
  const psql::detail::Statement flush{"test_flush_stats", "SELECT pg_stat_force_next_flush()"};
  const psql::detail::Statement scans{"test_seq_scans",
                                      "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'bot_replies'"};
  auto seqScans = [&] {
    auto [lease, err] = sendPool->Acquire();
    EXPECT_FALSE(err);
    {
      psql::detail::Trip trip(lease);
      trip.Add(flush, psql::detail::Params{});
      EXPECT_EQ(trip.Run(), psql::detail::TripStatus::kOk) << trip.Error();
    }
    psql::detail::Trip trip(lease);
    const size_t at = trip.Add(scans, psql::detail::Params{});
    EXPECT_EQ(trip.Run(), psql::detail::TripStatus::kOk) << trip.Error();
    return std::stoll(std::string(trip.Result(at).Text(0, 0)));
  };
  using V = tessera::send::SendVerdict;
  // Many checks on a nearly empty table: the connection settles on its plan.
  for (int i = 0; i < 12; ++i) {
    std::vector<StoredReply> wave;
    for (int chat = 1; chat <= 15; ++chat) wave.push_back(Reply(chat, "small", "a"));
    const auto rows = Append(wave);
    auto [v, err] = store.CheckSend("a", Ids(rows), 5s, {});
    ASSERT_FALSE(err) << err->Message();
    ASSERT_EQ(v.size(), rows.size());
    for (const auto& [id, verdict] : v) ASSERT_EQ(verdict, V::kSend) << id;
    ASSERT_FALSE(store.CheckSend("a", {}, 5s, Ids(rows)).err);
  }
  // Then thousands of long replies stored and removed: a heap of dead rows.
  ASSERT_TRUE(
      db_.Exec("INSERT INTO bot_replies (chat_id, method, params, owner) SELECT 100 + g, 'sendMessage', "
               "repeat(md5(g::text), 80), 'a' FROM generate_series(1, 4000) AS g; "
               "DELETE FROM bot_replies WHERE chat_id > 110"));
  const auto rows = Append({Reply(1, "sent", "a"), Reply(1, "next", "a"), Reply(2, "other", "a")});
  const long long before = seqScans();
  for (int i = 0; i < 5; ++i) {
    auto [v, err] = store.CheckSend("a", {rows[1].id, rows[2].id}, 5s, {});
    ASSERT_FALSE(err) << err->Message();
    EXPECT_EQ(v, (std::vector<std::pair<int64_t, V>>{{rows[1].id, V::kWait}, {rows[2].id, V::kSend}}));
  }
  auto [v, err] = store.CheckSend("a", {rows[1].id}, 5s, {rows[0].id});
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(v, (std::vector<std::pair<int64_t, V>>{{rows[1].id, V::kSend}}));
  EXPECT_EQ(seqScans(), before) << "the checks read the whole table";
}

TEST_F(ReplyStoreTest, EndedLeaseIsTakenOverAtOnce) {
  Append({Reply(1, "b-1", "b")});
  // The lease from SetUp has most of its 60 seconds left, so without this call the take-over below
  // would find nothing.
  ASSERT_FALSE(store_->EndLease("b"));
  auto [taken, err] = store_->TakeOver("a");
  ASSERT_FALSE(err);
  EXPECT_EQ(Texts(taken), (std::vector<std::string>{"b-1"}));
}

// A chat's replies go out in id order even when two owners hold some: the
// later owner waits until the earlier reply is done.
TEST_F(ReplyStoreTest, NextWaitsBehindAnEarlierReplyOfTheChatByAnotherOwner) {
  Append({Reply(1, "b-first", "b"), Reply(2, "a-other-chat", "a"), Reply(1, "a-second", "a")});
  EXPECT_EQ(Texts(Next("a")), (std::vector<std::string>{"a-other-chat"}));
  const auto b = Next("b");
  ASSERT_EQ(Texts(b), (std::vector<std::string>{"b-first"}));
  ASSERT_FALSE(store_->MarkSent(Ids(b), "b"));
  EXPECT_EQ(Texts(Next("a")), (std::vector<std::string>{"a-other-chat", "a-second"}));
}

TEST_F(ReplyStoreTest, HandledMarksAreFoundAndPrunedByAge) {
  ASSERT_FALSE(store_->MarkHandled({7, 8, 9}));
  ASSERT_FALSE(store_->MarkHandled({9, 10}));  // marked twice: no error
  // Updates 6 and 11 were never marked and must be missing from the answer; 9 was marked twice and
  // must appear once.
  auto [found, err] = store_->Handled({6, 7, 9, 10, 11});
  ASSERT_FALSE(err);
  EXPECT_EQ(found, (std::vector<int64_t>{7, 9, 10}));

  // Ages the marks of 7 and 8 past the limit and leaves 9 and 10 fresh, hence two pruned and two
  // left.
  ASSERT_TRUE(db_.Exec("UPDATE bot_handled_updates SET handled_at = now() - interval '25 hours' WHERE update_id < 9"));
  auto [pruned, err2] =
      store_->PruneHandled(std::chrono::duration_cast<std::chrono::milliseconds>(tessera::send::kHandledMarkAge));
  ASSERT_FALSE(err2);
  EXPECT_EQ(pruned, 2u);
  auto [left, err3] = store_->Handled({7, 8, 9, 10});
  ASSERT_FALSE(err3);
  EXPECT_EQ(left, (std::vector<int64_t>{9, 10}));
}

// ---------------------------------------------------------------------------
// The tables at start-up.

std::string ReadSchema() {
  // A file that cannot be opened yields an empty string here, so the failure shows in the caller's
  // search for the statements.
  std::ifstream in(testsupport::PgTestDatabase::RepoRoot() + "/db/schema.sql");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const char* kDropReplyTables = "DROP TABLE bot_replies, bot_reply_owners, bot_handled_updates";

TEST(ReplyTables, SchemaFileHoldsTheStatementsTheBotRuns) {
  const std::string schema = ReadSchema();
  // Compares the text exactly, spaces and line breaks included, so a statement must be edited in
  // both places together. The added semicolon keeps a longer statement with the same beginning
  // from matching.
  for (const auto& s : psql::kReplySchema) EXPECT_NE(schema.find(std::string(s.sql) + ";"), std::string::npos) << s.sql;
}

TEST(ReplyTables, MissingTablesAreCreatedAndAPresentSchemaIsLeftAlone) {
  testsupport::PgTestDatabase db{testsupport::PgTestOptions{false, false, 2}};
  ASSERT_TRUE(db.Ok());
  ASSERT_TRUE(db.Exec(kDropReplyTables));
  // The first run creates the dropped tables; the second finds them present and must succeed
  // without changing anything.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto err = psql::EnsureReplyTables(*db.Pool());
    ASSERT_FALSE(err) << err->Message();
  }
  // In LIKE a bare underscore matches any character, hence the escape. pg_indexes also lists the
  // indexes behind primary keys, so a new key or index on these tables changes the 6.
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM pg_indexes WHERE tablename LIKE 'bot\\_%'"), "6");
  psql::PgReplyStore store(db.Pool());
  std::vector<StoredReply> one{Reply(1, "x", "a")};
  EXPECT_FALSE(store.Append(one));
}

// A role that may not create tables: start-up names the statement to run;
// once an operator has run the schema, the same role starts.
TEST(ReplyTables, RoleThatMayNotCreateGetsTheStatementToRun) {
  testsupport::PgTestDatabase db{testsupport::PgTestOptions{false, false, 2}};
  ASSERT_TRUE(db.Ok());
  // Roles belong to the whole cluster, not to one database, so the database's name is added to
  // keep parallel runs apart.
  const std::string role = "reply_reader_" + db.Name();
  ASSERT_TRUE(db.Exec(kDropReplyTables));
  // The right to create is taken from PUBLIC because the new role would otherwise have it through
  // PUBLIC and start-up would not be refused.
  ASSERT_TRUE(db.Exec("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role +
                      " LOGIN; REVOKE CREATE ON SCHEMA public FROM PUBLIC; GRANT USAGE ON SCHEMA public TO " + role));
  std::string dsn = db.Dsn();
  dsn.replace(dsn.find("://") + 3, dsn.find('@') - dsn.find("://") - 3, role);
  {
    auto [pool, err] = database::PostgresPool::Open(dsn, database::PostgresOptions{});
    ASSERT_FALSE(err) << err->Message();
    auto refused = psql::EnsureReplyTables(*pool);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->Message().find("an operator must run: " + std::string(psql::kReplySchema[0].sql)),
              std::string::npos)
        << refused->Message();
    // The message must stay on one line, so that an operator finds the whole statement in a single
    // log entry.
    EXPECT_EQ(refused->Message().find('\n'), std::string::npos) << refused->Message();
  }
  // Run through db, whose user may create tables, as an operator would. The first statement is the
  // very one the refusal named.
  ASSERT_TRUE(db.Exec(psql::kReplySchema[0].sql));
  for (size_t i = 1; i < psql::kReplySchema.size(); ++i) ASSERT_TRUE(db.Exec(psql::kReplySchema[i].sql));
  // The tables belong to the user that created them, so the role needs these rights before its
  // store can append.
  ASSERT_TRUE(
      db.Exec("GRANT SELECT, INSERT, UPDATE, DELETE ON bot_replies, bot_reply_owners, bot_handled_updates TO " + role));
  {
    auto [pool, err] = database::PostgresPool::Open(dsn, database::PostgresOptions{});
    ASSERT_FALSE(err);
    auto ok = psql::EnsureReplyTables(*pool);
    EXPECT_FALSE(ok) << ok->Message();
    psql::PgReplyStore store(pool);
    std::vector<StoredReply> one{Reply(1, "x", "a")};
    EXPECT_FALSE(store.Append(one));
  }
  // A role that still holds grants cannot be dropped, so DROP OWNED comes first. The role would
  // outlive the test database if it were left.
  db.Exec("DROP OWNED BY " + role + "; DROP ROLE " + role);
}

}  // namespace
