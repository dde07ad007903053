// tests/store/postgres/commit_test.cc
// Commit outcomes, the lost connection during COMMIT among them: a second thread ends the
// committing session from the server's side at the moment COMMIT is held up.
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

void begin(Connection& connection, std::string_view insert) {
  const Statement statements[] = {{"BEGIN", {}}, {insert, {}}};
  for (const StatementResult& result : connection.run(statements, Sync::kEach, soon())) {
    ASSERT_TRUE(result.status.ok()) << result.status.message();
  }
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
    begin(*connection_, "INSERT INTO held VALUES (1)");
    std::thread terminator(terminateWhenWaiting, std::cref(*server_), connection_->backendPid(),
                           "advisory");
    CommitOutcome outcome = commit(*connection_, reconnect, in(ms));
    terminator.join();
    return outcome;
  }

  static std::unique_ptr<support::PostgresServer> server_;
  std::unique_ptr<Connection> connection_;
};

std::unique_ptr<support::PostgresServer> Commit::server_;

TEST_F(Commit, ACommittedTransactionIsOk) {
  begin(*connection_, "INSERT INTO plain VALUES (1)");
  const CommitOutcome outcome = commit(*connection_, reconnectTo(*server_), soon());
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
  EXPECT_EQ(outcome.replacement, nullptr);
  EXPECT_EQ(rows("plain"), 1u);
}

TEST_F(Commit, ARefusalAtCommitIsNotStored) {
  begin(*connection_, "INSERT INTO plain VALUES (1), (1)");
  const CommitOutcome outcome = commit(*connection_, reconnectTo(*server_), soon());
  EXPECT_EQ(outcome.status.kind(), Kind::kRefused) << outcome.status.message();
  EXPECT_EQ(outcome.status.sqlstate(), "23505");
  EXPECT_EQ(rows("plain"), 0u);
  EXPECT_TRUE(connection_->run(Statement{"SELECT 1", {}}, soon()).status.ok())
      << "no transaction is left open";
}

// COMMIT in a transaction that an earlier failure aborted answers ROLLBACK, not an error.
TEST_F(Commit, ATransactionAnEarlierFailureAbortedIsNotStored) {
  begin(*connection_, "INSERT INTO plain VALUES (1)");
  EXPECT_FALSE(connection_->run(Statement{"SELECT * FROM nosuch", {}}, soon()).status.ok());
  const CommitOutcome outcome = commit(*connection_, reconnectTo(*server_), soon());
  EXPECT_FALSE(outcome.status.ok());
  EXPECT_NE(outcome.status.kind(), Kind::kOutcomeUnknown) << outcome.status.message();
  EXPECT_EQ(rows("plain"), 0u);
  EXPECT_TRUE(connection_->run(Statement{"SELECT 1", {}}, soon()).status.ok());
}

// The server ends the session, and says so, before the commit is sent: nothing ran.
TEST_F(Commit, EndedBeforeCommitIsNotStoredWithoutAsking) {
  begin(*connection_, "INSERT INTO plain VALUES (1)");
  const std::string pid = std::to_string(connection_->backendPid());
  server_->rows("SELECT pg_terminate_backend(" + pid + ")");
  ASSERT_TRUE(support::eventually(
      [&] { return server_->rows("SELECT 1 FROM pg_stat_activity WHERE pid = " + pid).empty(); }));
  int asked = 0;
  const Reconnect counting = [&](Clock::time_point deadline) {
    ++asked;
    return reconnectTo(*server_)(deadline);
  };
  const CommitOutcome outcome = commit(*connection_, counting, soon());
  EXPECT_EQ(outcome.status.kind(), Kind::kUnavailable) << outcome.status.message();
  EXPECT_EQ(outcome.status.sqlstate(), "57P01");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(rows("plain"), 0u);

  // Once the connection is known to be lost, the same holds without a word from the server.
  const CommitOutcome again = commit(*connection_, counting, soon());
  EXPECT_EQ(again.status.kind(), Kind::kUnavailable) << again.status.message();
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
  begin(*connection, "INSERT INTO plain VALUES (1)");
  std::thread terminator(terminateWhenWaiting, std::cref(server), connection->backendPid(),
                         "SyncRep");
  const CommitOutcome outcome = commit(*connection, reconnectTo(server), soon());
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
  begin(*connection, "INSERT INTO plain VALUES (1)");
  const std::string waiting =
      "SELECT 1 FROM pg_stat_activity WHERE pid = " + std::to_string(connection->backendPid()) +
      " AND wait_event = 'SyncRep'";
  std::thread canceller([&] {
    ASSERT_TRUE(support::eventually([&] { return !server_->rows(waiting).empty(); }));
    server_->rows("SELECT pg_cancel_backend(" + std::to_string(connection->backendPid()) + ")");
  });
  const CommitOutcome outcome = commit(*connection, reconnectTo(*server_), soon());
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
  begin(*connection, "INSERT INTO plain VALUES (1)");
  std::thread terminator(terminateWhenWaiting, std::cref(*server_), connection->backendPid(),
                         "SyncRep");
  const CommitOutcome outcome = commit(*connection, reconnectTo(*server_), in(2000));
  terminator.join();
  // The server says committed, but a commit of the asking session is not confirmed either.
  EXPECT_EQ(outcome.status.kind(), Kind::kOutcomeUnknown) << outcome.status.message();
}

}  // namespace
}  // namespace store::postgres
