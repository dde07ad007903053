// tests/store/postgres/commit_test.cc
// Transactions stored and committed in one round trip, and their outcomes, the lost
// connection during COMMIT among them: a second thread ends the committing session from the
// server's side at the moment COMMIT is held up.
#include "store/postgres/commit.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/postgres/postgres_test.h"
#include "support/eventually.h"
#include "support/postgres_server.h"

namespace store::postgres {
namespace {

using Kind = Status::Kind;
using postgres_test::in;
using postgres_test::soon;

// Rows inserted into `held` commit only once the advisory lock 42 is free: a deferred
// trigger takes it at COMMIT. Rows of `plain` have a deferred unique key.
constexpr const char* kTables = R"(
  CREATE TABLE held (n int);
  CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS
    $$ BEGIN PERFORM pg_advisory_xact_lock(42); RETURN NULL; END $$;
  CREATE CONSTRAINT TRIGGER hold AFTER INSERT ON held DEFERRABLE INITIALLY DEFERRED
    FOR EACH ROW EXECUTE FUNCTION hold();
  CREATE TABLE plain (n int UNIQUE DEFERRABLE INITIALLY DEFERRED);
  GRANT SELECT, INSERT ON held, plain TO tally;
)";

std::unique_ptr<Connection> open(const support::PostgresServer& server) {
  Result<std::unique_ptr<Connection>> opened =
      Connection::open(server.conninfo(), ConnectOptions{}, soon());
  EXPECT_TRUE(opened.ok()) << opened.status().message();
  return opened.ok() ? std::move(*opened) : nullptr;
}

Reconnect reconnectTo(const support::PostgresServer& server) {
  const std::string conninfo = server.conninfo();
  return [conninfo](Clock::time_point deadline) {
    return Connection::open(conninfo, ConnectOptions{}, deadline);
  };
}

// Stores the statements `sql` (none with parameters) in one transaction and commits it.
CommitOutcome store(Connection& connection, std::initializer_list<std::string_view> sql,
                    const Reconnect& reconnect, Clock::time_point deadline) {
  std::vector<Statement> statements;
  for (std::string_view text : sql) statements.push_back({text, {}});
  return storeAndCommit(connection, statements, reconnect, deadline);
}

// Waits until the session `pid` waits for `waitEvent`, then ends it from the server.
void terminateWhenWaiting(const support::PostgresServer& server, int pid,
                          std::string_view waitEvent) {
  const std::string waiting = "SELECT 1 FROM pg_stat_activity WHERE pid = " + std::to_string(pid) +
                              " AND wait_event = '" + std::string(waitEvent) + "'";
  ASSERT_TRUE(support::eventually([&] { return !server.rows(waiting).empty(); }));
  server.rows("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
}

class Commit : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<support::PostgresServer>();
    server_->exec(kTables);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    server_->exec("TRUNCATE held, plain");
    connection_ = open(*server_);
    ASSERT_NE(connection_, nullptr);
  }

  std::size_t rows(const char* table) const {
    return std::stoul(server_->rows(std::string("SELECT count(*) FROM ") + table)[0]);
  }

  // Commits a row of `held` while the lock is held, ending the session once COMMIT waits
  // for it; asks by `reconnect`.
  CommitOutcome commitLostWhileHeld(const Reconnect& reconnect, int ms = 5000) {
    const std::string admin = server_->conninfo("postgres");
    Result<std::unique_ptr<Connection>> holder = Connection::open(admin, ConnectOptions{}, soon());
    EXPECT_TRUE(holder.ok());
    EXPECT_TRUE((*holder)->run(Statement{"SELECT pg_advisory_lock(42)", {}}, soon()).status.ok());
    std::thread terminator(terminateWhenWaiting, std::cref(*server_), connection_->backendPid(),
                           "advisory");
    CommitOutcome outcome = store(*connection_, {"INSERT INTO held VALUES (1)"}, reconnect, in(ms));
    terminator.join();
    return outcome;
  }

  static std::unique_ptr<support::PostgresServer> server_;
  std::unique_ptr<Connection> connection_;
};

std::unique_ptr<support::PostgresServer> Commit::server_;

TEST_F(Commit, ACommittedTransactionIsOk) {
  const CommitOutcome outcome =
      store(*connection_, {"INSERT INTO plain VALUES (1)", "INSERT INTO plain VALUES (2), (3)"},
            reconnectTo(*server_), soon());
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
  EXPECT_EQ(outcome.replacement, nullptr);
  ASSERT_EQ(outcome.results.size(), 2u);
  EXPECT_EQ(outcome.results[0].rowsAffected, 1);
  EXPECT_EQ(outcome.results[1].rowsAffected, 2);
  EXPECT_EQ(rows("plain"), 3u);
  EXPECT_FALSE(connection_->inTransaction());
}

// A statement that fails aborts the transaction: nothing is stored, the statements after it
// are not run, and the caller rolls the transaction back.
TEST_F(Commit, AFailedStatementStoresNothing) {
  const struct {
    std::initializer_list<std::string_view> sql;
    std::size_t failed;
    Kind kind;
  } cases[] = {
      {{"INSERT INTO plain VALUES (1)", "INSERT INTO plain VALUES ('one')",
        "INSERT INTO plain VALUES (2)"},
       1,
       Kind::kRefused},
      {{"SELECT * FROM nosuch", "INSERT INTO plain VALUES (1)"}, 0, Kind::kPrepare},
      {{"INSERT INTO plain VALUES (1)", "INSERT INTO nosuch VALUES (1)"}, 1, Kind::kPrepare},
  };
  for (const auto& c : cases) {
    const CommitOutcome outcome = store(*connection_, c.sql, reconnectTo(*server_), soon());
    EXPECT_EQ(outcome.status.kind(), c.kind) << outcome.status.message();
    ASSERT_EQ(outcome.results.size(), c.sql.size());
    for (std::size_t i = 0; i < c.sql.size(); ++i) {
      const Kind expected = i < c.failed ? Kind::kOk : i == c.failed ? c.kind : Kind::kOther;
      EXPECT_EQ(outcome.results[i].status.kind(), expected) << i << ": " << *(c.sql.begin() + i);
    }
    EXPECT_TRUE(connection_->inTransaction());
    EXPECT_TRUE(connection_->run(Statement{"ROLLBACK", {}}, soon()).status.ok());
    EXPECT_EQ(rows("plain"), 0u);
  }
}

TEST_F(Commit, ARefusalAtCommitIsNotStored) {
  const CommitOutcome outcome =
      store(*connection_, {"INSERT INTO plain VALUES (1), (1)"}, reconnectTo(*server_), soon());
  EXPECT_EQ(outcome.status.kind(), Kind::kRefused) << outcome.status.message();
  EXPECT_EQ(outcome.status.sqlstate(), "23505");
  EXPECT_EQ(rows("plain"), 0u);
  EXPECT_FALSE(connection_->inTransaction()) << "a failed COMMIT ends its transaction";
  EXPECT_TRUE(connection_->run(Statement{"SELECT 1", {}}, soon()).status.ok());
}

// A text holding a zero byte is refused before it goes out: the transaction goes on and
// commits the other rows.
TEST_F(Commit, ARowRefusedBeforeItWentOutIsTheOnlyOneNotStored) {
  const std::string zero("1\0", 2);
  const Param bad[] = {std::string_view(zero)};
  const Param good[] = {std::string_view("2")};
  const Statement statements[] = {{"INSERT INTO plain VALUES ($1::int)", bad},
                                  {"INSERT INTO plain VALUES ($1::int)", good}};
  const CommitOutcome outcome =
      storeAndCommit(*connection_, statements, reconnectTo(*server_), soon());
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
  EXPECT_EQ(outcome.results[0].status.kind(), Kind::kRefused);
  EXPECT_TRUE(outcome.results[1].status.ok()) << outcome.results[1].status.message();
  EXPECT_EQ(server_->rows("SELECT n FROM plain"), std::vector<std::string>{"2"});
}

// Only a warning that comes with the COMMIT puts the outcome in doubt.
TEST_F(Commit, AWarningOfAnotherStatementLeavesTheCommitCertain) {
  const CommitOutcome outcome = store(
      *connection_, {"DO $$ BEGIN RAISE WARNING 'careful'; END $$", "INSERT INTO plain VALUES (1)"},
      reconnectTo(*server_), soon());
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
  ASSERT_EQ(connection_->warnings().size(), 1u);
  EXPECT_EQ(connection_->warnings()[0].statement, 2u) << "after BEGIN and the identity";
  EXPECT_EQ(rows("plain"), 1u);
}

// The server ends the session, and says so, while the connection is idle: nothing goes out,
// and the caller may send it all again on another connection.
TEST_F(Commit, EndedBeforeItWentOutIsNotStoredWithoutAsking) {
  const std::string pid = std::to_string(connection_->backendPid());
  server_->rows("SELECT pg_terminate_backend(" + pid + ")");
  ASSERT_TRUE(support::eventually(
      [&] { return server_->rows("SELECT 1 FROM pg_stat_activity WHERE pid = " + pid).empty(); }));
  int asked = 0;
  const Reconnect counting = [&](Clock::time_point deadline) {
    ++asked;
    return reconnectTo(*server_)(deadline);
  };
  const CommitOutcome outcome =
      store(*connection_, {"INSERT INTO plain VALUES (1)"}, counting, soon());
  EXPECT_EQ(outcome.status.kind(), Kind::kUnavailable) << outcome.status.message();
  EXPECT_EQ(outcome.status.sqlstate(), "57P01");
  EXPECT_FALSE(outcome.sent);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(rows("plain"), 0u);

  // Once the connection is known to be lost, the same holds without a word from the server.
  const CommitOutcome again =
      store(*connection_, {"INSERT INTO plain VALUES (1)"}, counting, soon());
  EXPECT_EQ(again.status.kind(), Kind::kUnavailable) << again.status.message();
  EXPECT_FALSE(again.sent);
  EXPECT_EQ(asked, 0);
}

TEST_F(Commit, LostBeforeTheCommitRecordIsAbortedWhenTheSameServerSaysSo) {
  const CommitOutcome outcome = commitLostWhileHeld(reconnectTo(*server_));
  EXPECT_FALSE(outcome.status.ok());
  EXPECT_NE(outcome.status.kind(), Kind::kOutcomeUnknown) << outcome.status.message();
  ASSERT_NE(outcome.replacement, nullptr);
  EXPECT_TRUE(outcome.replacement->run(Statement{"SELECT 1", {}}, soon()).status.ok());
  EXPECT_EQ(rows("held"), 0u);
}

TEST_F(Commit, LostWhileAnotherServerAnswersIsUnknown) {
  support::PostgresServer other;
  const CommitOutcome outcome = commitLostWhileHeld(reconnectTo(other));
  EXPECT_EQ(outcome.status.kind(), Kind::kOutcomeUnknown) << outcome.status.message();
}

TEST_F(Commit, LostWhileNoServerAnswersIsUnknownAtTheDeadline) {
  std::atomic<int> tries = 0;
  const Reconnect unreachable = [&tries](Clock::time_point) -> Result<std::unique_ptr<Connection>> {
    ++tries;
    return Status(Kind::kUnavailable, {}, "no route to host");
  };
  const auto started = Clock::now();
  const CommitOutcome outcome = commitLostWhileHeld(unreachable, 1500);
  EXPECT_EQ(outcome.status.kind(), Kind::kOutcomeUnknown) << outcome.status.message();
  EXPECT_NE(outcome.status.message().find("no route to host"), std::string::npos);
  EXPECT_GT(tries.load(), 1) << "tried again while time was left";
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(3000));
}

// Synchronous replication to a standby that never comes holds COMMIT after its record is
// written: ended there, the transaction is committed all the same.
TEST(CommitAfterItsRecord, LostAfterTheCommitRecordIsCommittedWhenTheSameServerSaysSo) {
  support::PostgresServer::Options options;
  options.settings = {"synchronous_standby_names=nobody", "synchronous_commit=local"};
  support::PostgresServer server(options);
  server.exec("CREATE TABLE plain (n int); GRANT INSERT ON plain TO tally");
  std::unique_ptr<Connection> connection = open(server);
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->run(Statement{"SET synchronous_commit = on", {}}, soon()).status.ok());
  std::thread terminator(terminateWhenWaiting, std::cref(server), connection->backendPid(),
                         "SyncRep");
  const CommitOutcome outcome =
      store(*connection, {"INSERT INTO plain VALUES (1)"}, reconnectTo(server), soon());
  terminator.join();
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
  EXPECT_NE(outcome.replacement, nullptr);
  EXPECT_EQ(server.rows("SELECT count(*) FROM plain"), std::vector<std::string>{"1"});
}

// With synchronous replication to a standby that never comes, a COMMIT waits for it (the
// statement timeout does not end that wait). A cancel does: the server then answers COMMIT
// with a warning, the row stored on it alone, where a failover would lose it.
class CommitAwaitingAStandby : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server's own sessions (the fixture's set-up) commit locally; tally's wait.
    support::PostgresServer::Options options;
    options.settings = {"synchronous_standby_names=nobody", "synchronous_commit=local"};
    server_ = std::make_unique<support::PostgresServer>(options);
    server_->exec(
        "CREATE TABLE plain (n int); GRANT INSERT ON plain TO tally;"
        "ALTER ROLE tally SET synchronous_commit = on");
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { server_->exec("TRUNCATE plain"); }

  static std::unique_ptr<support::PostgresServer> server_;
};
std::unique_ptr<support::PostgresServer> CommitAwaitingAStandby::server_;

TEST_F(CommitAwaitingAStandby, ACommitAnsweredWithAWarningIsUnknown) {
  std::unique_ptr<Connection> connection = open(*server_);
  ASSERT_NE(connection, nullptr);
  const std::string waiting =
      "SELECT 1 FROM pg_stat_activity WHERE pid = " + std::to_string(connection->backendPid()) +
      " AND wait_event = 'SyncRep'";
  std::thread canceller([&] {
    ASSERT_TRUE(support::eventually([&] { return !server_->rows(waiting).empty(); }));
    server_->rows("SELECT pg_cancel_backend(" + std::to_string(connection->backendPid()) + ")");
  });
  const CommitOutcome outcome =
      store(*connection, {"INSERT INTO plain VALUES (1)"}, reconnectTo(*server_), soon());
  canceller.join();
  EXPECT_EQ(outcome.status.kind(), Kind::kOutcomeUnknown) << outcome.status.message();
  EXPECT_NE(outcome.status.message().find("synchronous replication"), std::string::npos)
      << outcome.status.message();
  // Stored here, and nowhere else: why neither 200 nor 304 is the answer.
  EXPECT_EQ(server_->rows("SELECT count(*) FROM plain"), std::vector<std::string>{"1"});
}

TEST_F(CommitAwaitingAStandby, LostAfterItsRecordIsUnknownWhileTheStandbyIsAwaited) {
  std::unique_ptr<Connection> connection = open(*server_);
  ASSERT_NE(connection, nullptr);
  std::thread terminator(terminateWhenWaiting, std::cref(*server_), connection->backendPid(),
                         "SyncRep");
  const CommitOutcome outcome =
      store(*connection, {"INSERT INTO plain VALUES (1)"}, reconnectTo(*server_), in(2000));
  terminator.join();
  // The server says committed, but a commit of the asking session is not confirmed either.
  EXPECT_EQ(outcome.status.kind(), Kind::kOutcomeUnknown) << outcome.status.message();
}

}  // namespace
}  // namespace store::postgres
