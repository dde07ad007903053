// tests/store/postgres/failure_test.cc
// Failures classed by SQLSTATE, as a real server reports them to tally's least-privileged
// role.
#include "store/postgres/failure.h"

#include <libpq-fe.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/postgres/connection.h"
#include "store/postgres/placeholders.h"
#include "store/postgres/postgres_test.h"
#include "support/postgres_server.h"

namespace store::postgres {
namespace {

using Kind = Status::Kind;
using postgres_test::in;
using postgres_test::soon;

// Codes that share a class differ here: 57P01 to 57P03 are kUnavailable but 57014 is a statement
// timeout, 53300 is kUnavailable but 53100 is kOther, and 25006 is kLostPrimary but 25P02 is
// kOther. A lookup by the first two characters alone cannot pass.
TEST(KindOfSqlstate, ClassesDecideAndTheNamedCodesStandOut) {
  const struct {
    const char* sqlstate;
    Kind kind;
  } cases[] = {
      {"08006", Kind::kUnavailable}, {"08001", Kind::kUnavailable},
      {"57P01", Kind::kUnavailable}, {"57P02", Kind::kUnavailable},
      {"57P03", Kind::kUnavailable}, {"53300", Kind::kUnavailable},
      {"53100", Kind::kOther},       {"25006", Kind::kLostPrimary},
      {"25P02", Kind::kOther},       {"42P01", Kind::kPrepare},
      {"42703", Kind::kPrepare},     {"42501", Kind::kPrepare},
      {"42601", Kind::kPrepare},     {"23505", Kind::kRefused},
      {"23502", Kind::kRefused},     {"22P02", Kind::kRefused},
      {"22003", Kind::kRefused},     {"57014", Kind::kStatementTimeout},
      {"55P03", Kind::kLockTimeout}, {"40001", Kind::kOther},
      {"XX000", Kind::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOfSqlstate(c.sqlstate), c.kind) << c.sqlstate;
}

// Numbers start at 1 and follow the order of the text. A question mark is copied untouched inside
// single quotes, double quotes and both kinds of comment. A line comment ends at its newline, so
// the mark after "what?\n" counts again and becomes $2; a doubled quote, as in 'it''s ?', does not
// end the literal.
TEST(NumberPlaceholders, NumbersOnlyThePlaceholders) {
  const struct {
    const char* sql;
    const char* numbered;
  } cases[] = {
      {"SELECT * FROM users WHERE name=?", "SELECT * FROM users WHERE name=$1"},
      {"INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
       "INSERT INTO history (uid, taskid, time, pointsGained) VALUES ($1, $2, $3, $4)"},
      {"SELECT '?', \"a?\", ? -- what?\n, ? /* ? */",
       "SELECT '?', \"a?\", $1 -- what?\n, $2 /* ? */"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT * FROM activities", "SELECT * FROM activities"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberPlaceholders(c.sql), c.numbered) << c.sql;
}

// One server serves the whole suite, but each test gets a connection of its own. A session setting
// or a broken connection therefore ends with its test, while tables and rows stay for the tests
// that follow.
class ServerFailure : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<support::PostgresServer>();
    // The grant matters as much as the CHECK: without it the insert of zero would fail with 42501,
    // for want of permission, and never reach the constraint.
    server_->exec("CREATE TABLE limited (n int CHECK (n > 0)); GRANT INSERT ON limited TO tally");
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override { connection_ = open(); }

  static std::unique_ptr<Connection> open() {
    Result<std::unique_ptr<Connection>> opened =
        Connection::open(server_->conninfo(), ConnectOptions{}, soon());
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  static std::unique_ptr<support::PostgresServer> server_;
  std::unique_ptr<Connection> connection_;
};

std::unique_ptr<support::PostgresServer> ServerFailure::server_;

TEST_F(ServerFailure, StatementsFailByTheirSqlstatesKind) {
  const std::string_view text = "abc";
  const std::int64_t one = 1;
  // The first three places accept text; it is the fourth, pointsGained, where "abc" fails to parse
  // as a bigint.
  const Param badPoints[] = {text, text, text, text};
  // Its case writes uid as a literal NULL and so passes only the last three values, by subspan(1).
  // Those are valid, which leaves the null as the one reason for refusal.
  const Param goodRow[] = {text, text, text, one};
  const Param zero[] = {std::int64_t{0}};
  const Param name[] = {text};
  const struct {
    const char* sql;
    std::span<const Param> params;
    Kind kind;
    const char* sqlstate;
    // Null where the wording is not compared; the kind and the SQLSTATE still are.
    const char* message;
  } cases[] = {
      {"SELECT * FROM nosuch", {}, Kind::kPrepare, "42P01", "relation \"nosuch\" does not exist"},
      {"SELECT * FROM users WHERE nosuch=$1", name, Kind::kPrepare, "42703",
       "column \"nosuch\" does not exist"},
      {"SELECT * FROM history", {}, Kind::kPrepare, "42501", "permission denied for table history"},
      {"INSERT INTO users VALUES ('x', 'y', 'z', 'w')",
       {},
       Kind::kPrepare,
       "42501",
       "permission denied for table users"},
      {"INSERT INTO history (uid, taskid, time, pointsGained) VALUES ($1, $2, $3, $4)", badPoints,
       Kind::kRefused, "22P02", "invalid input syntax for type bigint: \"abc\""},
      {"INSERT INTO history (uid, taskid, time, pointsGained) VALUES (NULL, $1, $2, $3)",
       std::span<const Param>(goodRow).subspan(1), Kind::kRefused, "23502", nullptr},
      {"INSERT INTO limited VALUES ($1)", zero, Kind::kRefused, "23514", nullptr},
      {"SELEC 1", {}, Kind::kPrepare, "42601", nullptr},
  };
  // The cases run one after another on the same connection, so each one also shows that the
  // failure before it left the session usable.
  for (const auto& c : cases) {
    const StatementResult result = connection_->run(Statement{c.sql, c.params}, soon());
    EXPECT_EQ(result.status.kind(), c.kind) << c.sql << ": " << result.status.message();
    EXPECT_EQ(result.status.sqlstate(), c.sqlstate) << c.sql;
    if (c.message != nullptr) {
      EXPECT_EQ(result.status.message(), c.message) << c.sql;
    }
    EXPECT_FALSE(connection_->broken()) << c.sql << ": a failed statement keeps its connection";
  }
  // A valid row goes in at the end, which shows that the earlier refusals on history came from
  // their values and not from the role's rights.
  const Param row[] = {std::string_view("1"), std::string_view("2"), text, one};
  EXPECT_TRUE(connection_
                  ->run(Statement{"INSERT INTO history (uid, taskid, time, pointsGained) VALUES "
                                  "($1, $2, $3, $4)",
                                  row},
                        soon())
                  .status.ok())
      << "the role may insert into history";
}

TEST_F(ServerFailure, StatementTimeoutComesFromTheDeadline) {
  const auto started = Clock::now();
  // The statement would sleep for ten seconds. Returning in under three shows that the deadline
  // ended it, not the sleep.
  const StatementResult result = connection_->run(Statement{"SELECT pg_sleep(10)", {}}, in(300));
  EXPECT_EQ(result.status.kind(), Kind::kStatementTimeout) << result.status.message();
  EXPECT_EQ(result.status.sqlstate(), "57014");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(connection_->broken());
  EXPECT_TRUE(connection_->run(Statement{"SELECT 1", {}}, soon()).status.ok())
      << "the next run has the whole of its own time";
}

TEST_F(ServerFailure, LockTimeoutComesFromTheDeadline) {
  const std::string admin = server_->conninfo("postgres");
  // A second session, opened with plain libpq, has to hold the lock, since a session never waits
  // for its own locks. PQfinish closes it when the test ends, which rolls back the open
  // transaction and frees the table for later tests.
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(admin.c_str()), &PQfinish);
  // There is no COMMIT, so the lock outlasts the call. ACCESS EXCLUSIVE is the one table lock mode
  // that blocks a plain SELECT.
  PQclear(PQexec(holder.get(), "BEGIN; LOCK TABLE activities IN ACCESS EXCLUSIVE MODE"));
  const StatementResult result =
      connection_->run(Statement{"SELECT * FROM activities", {}}, in(300));
  // The same allowance gave kStatementTimeout for the sleeping statement; a wait for a lock must
  // be told apart from it.
  EXPECT_EQ(result.status.kind(), Kind::kLockTimeout) << result.status.message();
  EXPECT_EQ(result.status.sqlstate(), "55P03");
}

TEST_F(ServerFailure, APassedDeadlineSendsNothing) {
  // The deadline lies in the past before the call. The caller sees the same kind as for a
  // statement cut off while running, and the connection stays usable.
  const StatementResult result = connection_->run(Statement{"SELECT 1", {}}, in(-1));
  EXPECT_EQ(result.status.kind(), Kind::kStatementTimeout);
  EXPECT_FALSE(connection_->broken());
}

// After a demotion the server refuses writes: the connection is dropped, so that the next
// one is made by target_session_attrs.
TEST_F(ServerFailure, AReadOnlyServerDropsTheConnection) {
  // The setting applies to transactions begun after it, so the insert below meets a read-only
  // session as it would on a demoted server. Nothing after this line means anything if it fails,
  // hence ASSERT.
  ASSERT_TRUE(connection_->run(Statement{"SET default_transaction_read_only = on", {}}, soon())
                  .status.ok());
  // Every value is valid and the role may insert here, so only the read-only state can refuse the
  // row.
  const Param row[] = {std::string_view("1"), std::string_view("2"), std::string_view("t"),
                       std::int64_t{1}};
  const StatementResult result = connection_->run(
      Statement{"INSERT INTO history (uid, taskid, time, pointsGained) VALUES ($1, $2, $3, $4)",
                row},
      soon());
  EXPECT_EQ(result.status.kind(), Kind::kLostPrimary) << result.status.message();
  EXPECT_EQ(result.status.sqlstate(), "25006");
  EXPECT_TRUE(connection_->broken());
  // A read-only server would still run this SELECT. The kUnavailable answer shows that a broken
  // connection refuses further statements itself.
  EXPECT_EQ(connection_->run(Statement{"SELECT 1", {}}, soon()).status.kind(), Kind::kUnavailable);
}

}  // namespace
}  // namespace store::postgres
