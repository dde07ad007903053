// tests/store/postgres/connection_test.cc
// Connecting under a deadline, pipelines, and the faults an operator or a network causes:
// too many connections, a restarted server, a session ended by the server.
#include "store/postgres/connection.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/postgres/postgres_test.h"
#include "support/postgres_server.h"

namespace store::postgres {
namespace {

using Kind = Status::Kind;
using postgres_test::in;
using postgres_test::SilentListener;
using postgres_test::soon;

// The deadline is fixed when this is called, ms from now, and covers the whole attempt across all
// hosts of the conninfo.
Result<std::unique_ptr<Connection>> open(const std::string& conninfo, int ms = 5000) {
  return Connection::open(conninfo, ConnectOptions{}, in(ms));
}

// The server is shared by the suite, so tables stay behind after the test that made them and each
// test needs table names of its own. Connections are not shared: each test opens those it uses,
// which lets one end its session or restart the server without leaving a dead connection to the
// next.
class PostgresConnection : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    support::PostgresServer::Options options;
    options.tcp = postgres_test::inPrivateNetwork();
    server_ = std::make_unique<support::PostgresServer>(options);
  }
  static void TearDownTestSuite() { server_.reset(); }

  static std::unique_ptr<support::PostgresServer> server_;
};

std::unique_ptr<support::PostgresServer> PostgresConnection::server_;

TEST_F(PostgresConnection, ConnectHonoursTheDeadlineWhenTheServerNeverAnswers) {
  if (!postgres_test::inPrivateNetwork()) GTEST_SKIP() << "needs a private network";
  SilentListener silent;
  // libpq's own connect_timeout would wait whole seconds; the deadline is what counts.
  const std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=tally connect_timeout=10";
  const auto started = Clock::now();
  const Result<std::unique_ptr<Connection>> opened = open(conninfo, 300);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.status().kind(), Kind::kUnavailable);
  EXPECT_NE(opened.status().message().find("127.0.0.1"), std::string::npos)
      << opened.status().message();
  // The lower bound shows that the attempt really waited for an answer instead of failing at once.
  // The upper one lies far below the 10 seconds of connect_timeout, so only the 300 ms deadline
  // can have ended it.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST_F(PostgresConnection, FollowsAHostListPastAHostThatRefuses) {
  if (!postgres_test::inPrivateNetwork()) GTEST_SKIP() << "needs a private network";
  int closedPort = 0;
  {
    // The inner scope closes the listener before anything connects, so the port number has to be
    // copied out first.
    SilentListener gone;  // Its port refuses once it is closed.
    closedPort = gone.port();
  }
  // libpq pairs hosts and ports by position: the first entry is the closed port, the second the
  // real server.
  const std::string conninfo = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(closedPort) + "," +
                               std::to_string(server_->port()) + " dbname=tally user=tally";
  Result<std::unique_ptr<Connection>> opened = open(conninfo);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  // The description names the host that answered, not the list it was chosen from.
  EXPECT_EQ((*opened)->describe(),
            "host=127.0.0.1 port=" + std::to_string(server_->port()) + " dbname=tally user=tally");
  EXPECT_TRUE((*opened)->run(Statement{"SELECT 1", {}}, soon()).status.ok());

  // No server of the list is a standby: target_session_attrs finds none.
  const Result<std::unique_ptr<Connection>> standby =
      open(conninfo + " target_session_attrs=standby");
  // The first host refuses and the second is a primary, so the list runs out. That counts as
  // unavailable, like a server that is down.
  ASSERT_FALSE(standby.ok());
  EXPECT_EQ(standby.status().kind(), Kind::kUnavailable);
}

// libpq would stay on a host that takes the connection and says nothing until the deadline.
TEST_F(PostgresConnection, MovesPastAHostThatNeverAnswersWithinTheDeadline) {
  if (!postgres_test::inPrivateNetwork()) GTEST_SKIP() << "needs a private network";
  SilentListener silent;
  const std::string conninfo = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(silent.port()) +
                               "," + std::to_string(server_->port()) + " dbname=tally user=tally";
  ConnectOptions options;
  // The limit for one host is far below the 3000 ms deadline, which leaves about 2700 ms for the
  // second host.
  options.hostTimeout = std::chrono::milliseconds(300);
  const auto started = Clock::now();
  Result<std::unique_ptr<Connection>> opened = Connection::open(conninfo, options, in(3000));
  const auto took = Clock::now() - started;
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  EXPECT_EQ((*opened)->describe(),
            "host=127.0.0.1 port=" + std::to_string(server_->port()) + " dbname=tally user=tally");
  // At least 300 ms shows that the silent host was tried first and given its full time; under 2000
  // ms shows that it did not use up the deadline.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_TRUE((*opened)->run(Statement{"SELECT 1", {}}, soon()).status.ok());

  // A single host has no next one: it keeps the whole deadline.
  const std::string alone = "host=127.0.0.1 port=" + std::to_string(silent.port());
  // The options still hold the 300 ms host limit, so lasting the full 800 ms shows that the limit
  // is not applied when there is no other host to move to.
  const auto again = Clock::now();
  EXPECT_FALSE(Connection::open(alone, options, in(800)).ok());
  EXPECT_GE(Clock::now() - again, std::chrono::milliseconds(800));
}

TEST_F(PostgresConnection, DescribeNamesTheServerButNoPassword) {
  Result<std::unique_ptr<Connection>> opened = open(server_->conninfo() + " password=s3cret");
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  const std::string described = (*opened)->describe();
  // Checked first, because an empty description would also pass the password check.
  EXPECT_NE(described.find("dbname=tally user=tally"), std::string::npos) << described;
  EXPECT_EQ(described.find("s3cret"), std::string::npos) << described;
}

TEST_F(PostgresConnection, EachSyncKeepsStatementsApartOnceMakesThemOneTransaction) {
  server_->exec(
      "CREATE TABLE pipelined (n int PRIMARY KEY); GRANT SELECT, INSERT ON pipelined TO tally");
  Result<std::unique_ptr<Connection>> opened = open(server_->conninfo());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Connection& connection = **opened;
  // The second statement fails in parsing, between two inserts, so the two runs differ in what
  // becomes of the statements on either side of it.
  const Statement statements[] = {
      {"INSERT INTO pipelined VALUES (1)", {}},
      {"SELECT * FROM nosuch", {}},
      {"INSERT INTO pipelined VALUES (2)", {}},
      {"SELECT count(*) FROM pipelined", {}},
  };
  std::vector<StatementResult> each = connection.run(statements, Sync::kEach, soon());
  ASSERT_EQ(each.size(), 4u);
  EXPECT_TRUE(each[0].status.ok());
  EXPECT_EQ(each[0].rowsAffected, 1);
  EXPECT_EQ(each[1].status.kind(), Kind::kPrepare);
  EXPECT_TRUE(each[2].status.ok()) << "a failure does not reach the statements after it";
  ASSERT_TRUE(each[3].status.ok());
  // Both inserts are counted, the one before the failure and the one after it.
  EXPECT_EQ(each[3].row(0)[0], Value(std::int64_t{2}));

  // Row 1 is still there from the first run, and the primary key would refuse it a second time,
  // making the wrong statement fail.
  server_->exec("TRUNCATE pipelined");
  // With a single sync the server treats the whole pipeline as one implicit transaction: the error
  // rolls back what ran before it, and the server skips everything up to the sync. The first
  // insert had succeeded when it ran, yet its result must not say ok, or a caller would take the
  // row for stored.
  std::vector<StatementResult> once = connection.run(statements, Sync::kOnce, soon());
  EXPECT_EQ(once[0].status.kind(), Kind::kOther) << "undone, so not ok";
  EXPECT_EQ(once[1].status.kind(), Kind::kPrepare);
  EXPECT_EQ(once[2].status.kind(), Kind::kOther) << once[2].status.message();
  EXPECT_EQ(once[3].status.kind(), Kind::kOther);
  // Asked from outside this connection, so only committed rows count.
  EXPECT_EQ(server_->rows("SELECT count(*) FROM pipelined"), std::vector<std::string>{"0"})
      << "the failure undid the insert before it";
  // A failed statement is no fault of the connection, which can be used again after the sync.
  EXPECT_FALSE(connection.broken());
}

// Statements of one text in a run parse once and run with their own parameters; a text that
// does not parse fails each of them with the server's reason.
TEST_F(PostgresConnection, StatementsOfOneTextShareAParseAndItsFailure) {
  Result<std::unique_ptr<Connection>> opened = open(server_->conninfo());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  const Param one[] = {std::int64_t{1}};
  const Param two[] = {std::int64_t{2}};
  const Param three[] = {std::string_view("3")};
  // The texts are interleaved, so a result matched to its text instead of its position would show:
  // the expected values are 10, 20, 2 and 30. The last of the four sends its parameter as a text,
  // which the int8 cast accepts, so one parse serves both kinds of parameter.
  const Statement statements[] = {
      {"SELECT $1::int8 * 10", one},
      {"SELECT $1::int8 * 10", two},
      {"SELECT $1::int8 + 1", one},
      {"SELECT $1::int8 * 10", three},
      {"SELECT n FROM nosuch WHERE n = $1", one},
      {"SELECT n FROM nosuch WHERE n = $1", two},
  };
  const std::vector<StatementResult> results = (*opened)->run(statements, Sync::kEach, soon());
  const std::int64_t expected[] = {10, 20, 2, 30};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i].status.ok()) << i << ": " << results[i].status.message();
    EXPECT_EQ(results[i].row(0)[0], Value(expected[i])) << i;
  }
  // The second statement of the pair has to carry the full reason too, not just a note that an
  // earlier one failed.
  for (std::size_t i = 4; i < 6; ++i) {
    EXPECT_EQ(results[i].status.kind(), Kind::kPrepare) << i;
    EXPECT_EQ(results[i].status.message(), "relation \"nosuch\" does not exist") << i;
  }
}

// A check runs nothing: parsing finds missing tables and columns, planning missing grants.
TEST_F(PostgresConnection, ChecksFindWhatWouldFailAndRunNothing) {
  // tally may insert into checked but has no grant at all on secret, which gives the permission
  // case below a table that exists and still cannot be read.
  server_->exec(
      "CREATE TABLE checked (n int); GRANT INSERT ON checked TO tally;"
      "CREATE TABLE secret (n int)");
  Result<std::unique_ptr<Connection>> opened = open(server_->conninfo());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  using Use = Statement::Use;
  // The two rows on secret show the difference between the uses: kParse accepts the SELECT since
  // table and column exist, and kPlan reports the missing grant. A missing column is found under
  // kPlan as well.
  const struct {
    std::string_view sql;
    Use use;
    Kind kind;
    std::string_view message;
  } cases[] = {
      {"INSERT INTO checked VALUES ($1)", Use::kParse, Kind::kOk, ""},
      {"INSERT INTO checked VALUES ($1)", Use::kPlan, Kind::kOk, ""},
      {"SELECT * FROM nosuch WHERE n = $1", Use::kParse, Kind::kPrepare,
       "relation \"nosuch\" does not exist"},
      {"SELECT nope FROM checked", Use::kPlan, Kind::kPrepare, "column \"nope\" does not exist"},
      {"SELECT * FROM secret WHERE n = $1", Use::kParse, Kind::kOk, ""},
      {"SELECT * FROM secret WHERE n = $1", Use::kPlan, Kind::kPrepare,
       "permission denied for table secret"},
  };
  for (const auto& c : cases) {
    // A check has no values to bind, so params stays empty and placeholders gives the number of
    // parameters instead.
    const Statement check{.sql = c.sql, .params = {}, .use = c.use, .placeholders = 1};
    const StatementResult result = (*opened)->run(check, soon());
    EXPECT_EQ(result.status.kind(), c.kind) << c.sql << ": " << result.status.message();
    EXPECT_EQ(result.status.message(), c.message) << c.sql;
  }
  // Two checks of the INSERT passed, and neither left a row.
  EXPECT_EQ(server_->rows("SELECT count(*) FROM checked"), std::vector<std::string>{"0"});
}

// The session keeps its timeouts while they stay near a tenth short of each run's deadline,
// and sets them again once they do not, or when the value set last was set inside a
// transaction that rolled back.
TEST_F(PostgresConnection, TimeoutsAreSetAgainOnlyWhenTheyWouldNotFit) {
  Result<std::unique_ptr<Connection>> opened = open(server_->conninfo());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Connection& connection = **opened;
  // pg_settings gives this setting as a bare number of milliseconds, without a unit, so it casts
  // to int8.
  constexpr std::string_view kShow =
      "SELECT setting::int8 FROM pg_settings WHERE name = 'statement_timeout'";
  // The timeout is nine tenths of the time left: 5000 gives 4500, and the bounds allow 10 ms for
  // time passed before it is worked out. At 4900 the fit would be 4410; 4500 is only 90 away,
  // within the twentieth of 220, and stays. At 3000 it is far too long and becomes 2700. The last
  // row fails if the connection goes on believing in the 900 that the ROLLBACK undid, as the
  // session would then show 2700.
  const struct {
    int deadlineMs;
    std::string_view sql;
    std::int64_t atLeast, atMost;  // The session's statement timeout it runs under.
  } cases[] = {
      {5000, kShow, 4490, 4500},
      {4900, kShow, 4490, 4500},  // Still within a twentieth of 4410.
      {3000, kShow, 2690, 2700},
      {3000, "BEGIN", 0, 0},
      {1000, kShow, 890, 900},  // Set inside the transaction...
      {1000, "ROLLBACK", 0, 0},
      {1000, kShow, 890, 900},  // ...which took it back to 2700: set once more.
  };
  for (const auto& c : cases) {
    const StatementResult result = connection.run(Statement{c.sql, {}}, in(c.deadlineMs));
    ASSERT_TRUE(result.status.ok()) << c.sql << ": " << result.status.message();
    // BEGIN and ROLLBACK return no row to read; they only move the session in and out of the
    // transaction, and their zero bounds are unused.
    if (c.sql != kShow) continue;
    const std::int64_t* ms = std::get_if<std::int64_t>(&result.row(0)[0]);
    ASSERT_NE(ms, nullptr);
    EXPECT_GE(*ms, c.atLeast) << c.deadlineMs;
    EXPECT_LE(*ms, c.atMost) << c.deadlineMs;
  }
}

// A long pipeline fills both directions' buffers: sending must read answers meanwhile.
TEST_F(PostgresConnection, ALongPipelineNeitherSideWaitsOnTheOther) {
  Result<std::unique_ptr<Connection>> opened = open(server_->conninfo());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  const std::string padding(2000, 'x');
  const Param params[] = {std::string_view(padding)};
  // Parameters alone make 2000 times 2000 bytes, about 4 MB each way. If the client only wrote,
  // the server would block on answers nobody reads, stop reading in turn, and both would stand
  // still until the deadline. The statements all refer to the one padding string, which has to
  // outlive the run.
  const std::vector<Statement> statements(2000, Statement{"SELECT $1::text", params});
  const std::vector<StatementResult> results = (*opened)->run(statements, Sync::kEach, soon());
  for (const StatementResult& result : results) {
    // Fatal, so that a broken pipeline reports one failure and not 2000.
    ASSERT_TRUE(result.status.ok()) << result.status.message();
    ASSERT_EQ(result.row(0)[0], Value(padding));
  }
}

TEST_F(PostgresConnection, ASessionEndedByTheServerBreaksTheConnectionAndANewOneWorks) {
  Result<std::unique_ptr<Connection>> opened = open(server_->conninfo());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Connection& connection = **opened;
  // Shows that the session worked, so the failures below come from ending it.
  ASSERT_TRUE(connection.run(Statement{"SELECT 1", {}}, soon()).status.ok());
  server_->rows("SELECT pg_terminate_backend(" + std::to_string(connection.backendPid()) + ")");

  const Statement statements[] = {{"SELECT 1", {}}, {"SELECT 2", {}}};
  const std::vector<StatementResult> results = connection.run(statements, Sync::kEach, soon());
  // Each statement of the run gets the reason, not just the first, so a caller can judge any
  // result by itself.
  for (const StatementResult& result : results) {
    EXPECT_EQ(result.status.kind(), Kind::kUnavailable) << result.status.message();
    EXPECT_EQ(result.status.sqlstate(), "57P01") << "the server's own reason, read while idle";
  }
  // The connection does not reconnect by itself: it stays broken, and the caller has to open
  // another.
  EXPECT_TRUE(connection.broken());
  Result<std::unique_ptr<Connection>> again = open(server_->conninfo());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_TRUE((*again)->run(Statement{"SELECT 1", {}}, soon()).status.ok());
}

TEST_F(PostgresConnection, ARestartedServerBreaksTheConnectionAndHealsWithoutUs) {
  Result<std::unique_ptr<Connection>> opened = open(server_->conninfo());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  server_->stop();
  const Result<std::unique_ptr<Connection>> down = open(server_->conninfo());
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.status().kind(), Kind::kUnavailable) << down.status().message();
  // The server is back before the old connection is used again. Its session ended with the stop,
  // so it still fails, and only a new connection works.
  server_->start();

  const StatementResult lost = (*opened)->run(Statement{"SELECT 1", {}}, soon());
  // Only the kind is checked here, not an SQLSTATE as for a session ended by an administrator's
  // call.
  EXPECT_EQ(lost.status.kind(), Kind::kUnavailable) << lost.status.message();
  EXPECT_TRUE((*opened)->broken());
  Result<std::unique_ptr<Connection>> again = open(server_->conninfo());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_TRUE((*again)->run(Statement{"SELECT 1", {}}, soon()).status.ok());
}

// Uses a server of its own, as the low limit would get in the way of the other tests.
TEST(PostgresConnectionLimit, TooManyConnectionsIsUnavailableUntilOneCloses) {
  support::PostgresServer::Options options;
  options.maxConnections = 4;
  // One of the four slots is kept for superusers, which leaves three for ordinary roles: the loop
  // below fills them and the fourth open is refused.
  options.settings = {"superuser_reserved_connections=1"};
  support::PostgresServer server(options);
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 3; ++i) {
    Result<std::unique_ptr<Connection>> opened = open(server.conninfo());
    ASSERT_TRUE(opened.ok()) << i << ": " << opened.status().message();
    // The vector owns the connections and so keeps the slots taken; the refusal depends on all
    // three staying open.
    held.push_back(std::move(*opened));
  }
  const Result<std::unique_ptr<Connection>> refused = open(server.conninfo());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().kind(), Kind::kUnavailable);
  EXPECT_NE(refused.status().message().find("connection slots"), std::string::npos)
      << refused.status().message();

  // Destroying the connection closes it and gives up its slot.
  held.pop_back();
  // The server notices the ended session a moment after the close.
  Result<std::unique_ptr<Connection>> healed = open(server.conninfo());
  // Up to 200 tries with 10 ms between them, so about two seconds of waiting besides the attempts
  // themselves. The loop ends at the first success.
  for (int tries = 0; !healed.ok() && tries < 200; ++tries) {
    usleep(10000);
    healed = open(server.conninfo());
  }
  EXPECT_TRUE(healed.ok()) << healed.status().message();
}

}  // namespace
}  // namespace store::postgres
