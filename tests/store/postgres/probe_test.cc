// tests/store/postgres/probe_test.cc
// Readiness on PostgreSQL against a real private server: ready on the demo database, and not
// ready while the server is stopped, a grant or column is missing, or the server takes no
// writes; each time ready again once mended, with the same probe.
#include "store/postgres/probe.h"

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/postgres/postgres_test.h"
#include "support/eventually.h"
#include "support/postgres_server.h"

namespace store::postgres {
namespace {

using Kind = Status::Kind;
using std::chrono::milliseconds;

constexpr milliseconds kBound{1000};

class ServerProbeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<support::PostgresServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  // Sessions the probes hold on the server.
  static std::size_t probeSessions() {
    return server_
        ->rows(
            "SELECT 1 FROM pg_stat_activity WHERE application_name = 'tally' AND "
            "usename = 'tally'")
        .size();
  }

  static std::unique_ptr<support::PostgresServer> server_;
};

std::unique_ptr<support::PostgresServer> ServerProbeTest::server_;

TEST_F(ServerProbeTest, ReadyOnTheDemoDatabaseWithOneConnectionKeptAcrossChecks) {
  {
    ServerProbe probe(server_->conninfo());
    for (int i = 0; i < 3; ++i) {
      const Status status = probe.check(kBound);
      EXPECT_TRUE(status.ok()) << status.message();
    }
    EXPECT_EQ(probeSessions(), 1u);
  }
  EXPECT_TRUE(support::eventually([] { return probeSessions() == 0; }));
}

TEST_F(ServerProbeTest, EmptyTablesAreReady) {
  server_->exec("CREATE TABLE kept_users AS SELECT * FROM users; DELETE FROM users");
  ServerProbe probe(server_->conninfo());
  const Status status = probe.check(kBound);
  server_->exec("INSERT INTO users SELECT * FROM kept_users; DROP TABLE kept_users");
  EXPECT_TRUE(status.ok()) << status.message();
}

TEST_F(ServerProbeTest, StoppedServerIsNotReadyAndHealsOnceStarted) {
  ServerProbe probe(server_->conninfo() + " password=probe-s3cret");
  ASSERT_TRUE(probe.check(kBound).ok());
  server_->stop();
  const auto started = Clock::now();
  const Status down = probe.check(kBound);
  EXPECT_LT(Clock::now() - started, kBound + milliseconds(500));
  EXPECT_EQ(down.kind(), Kind::kUnavailable) << down.message();
  EXPECT_EQ(down.message().find("probe-s3cret"), std::string::npos) << down.message();
  server_->start();
  const Status up = probe.check(kBound);
  EXPECT_TRUE(up.ok()) << up.message();
}

TEST_F(ServerProbeTest, SessionEndedByTheServerIsReplacedWithinTheSameCheck) {
  ServerProbe probe(server_->conninfo());
  ASSERT_TRUE(probe.check(kBound).ok());
  server_->rows("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'tally'");
  ASSERT_TRUE(support::eventually([] { return probeSessions() == 0; }));
  const Status status = probe.check(kBound);
  EXPECT_TRUE(status.ok()) << status.message();
}

// Each breakage is what an operator's change can do to the role or the tables; each is undone
// before the next, and the same probe must pass again.
TEST_F(ServerProbeTest, MissingGrantOrColumnIsNotReadyWithTheServersMessage) {
  const struct {
    const char* breaks;
    const char* mends;
    const char* says;
  } cases[] = {
      {"REVOKE SELECT ON users FROM tally", "GRANT SELECT ON users TO tally",
       "permission denied for table users"},
      {"REVOKE SELECT ON activities FROM tally", "GRANT SELECT ON activities TO tally",
       "permission denied for table activities"},
      {"REVOKE INSERT ON history FROM tally", "GRANT INSERT ON history TO tally",
       "permission denied for table history"},
      {"ALTER TABLE history RENAME COLUMN taskid TO task",
       "ALTER TABLE history RENAME COLUMN task TO taskid", "taskid"},
      {"ALTER TABLE activities RENAME TO chores", "ALTER TABLE chores RENAME TO activities",
       "relation \"activities\" does not exist"},
  };
  ServerProbe probe(server_->conninfo());
  for (const auto& c : cases) {
    server_->exec(c.breaks);
    const Status broken = probe.check(kBound);
    server_->exec(c.mends);
    EXPECT_FALSE(broken.ok()) << c.breaks;
    EXPECT_NE(broken.message().find(c.says), std::string::npos) << broken.message();
    const Status mended = probe.check(kBound);
    EXPECT_TRUE(mended.ok()) << c.mends << ": " << mended.message();
  }
}

TEST_F(ServerProbeTest, ReadOnlyServerIsNotReadyUntilItTakesWritesAgain) {
  ServerProbe probe(server_->conninfo());
  ASSERT_TRUE(probe.check(kBound).ok());
  server_->exec("ALTER SYSTEM SET default_transaction_read_only = on");
  server_->exec("SELECT pg_reload_conf()");
  Status status;
  EXPECT_TRUE(support::eventually([&] { return !(status = probe.check(kBound)).ok(); }));
  EXPECT_EQ(status.kind(), Kind::kLostPrimary);
  EXPECT_NE(status.message().find("transaction_read_only is on"), std::string::npos)
      << status.message();
  server_->exec("ALTER SYSTEM RESET default_transaction_read_only");
  server_->exec("SELECT pg_reload_conf()");
  EXPECT_TRUE(support::eventually([&] { return (status = probe.check(kBound)).ok(); }))
      << status.message();
}

// A server started with standby.signal stays in recovery, as a standby, until promoted.
TEST_F(ServerProbeTest, StandbyIsNotReadyUntilPromoted) {
  support::PostgresServer standby;
  standby.stop();
  std::ofstream(standby.dir() / "data/standby.signal").close();
  standby.start();
  ServerProbe probe(standby.conninfo());
  const Status status = probe.check(kBound);
  EXPECT_EQ(status.kind(), Kind::kLostPrimary) << status.message();
  EXPECT_NE(status.message().find("standby"), std::string::npos) << status.message();
  standby.exec("SELECT pg_promote()");
  Status promoted;
  EXPECT_TRUE(support::eventually([&] { return (promoted = probe.check(kBound)).ok(); }))
      << promoted.message();
}

// A port that completes the handshake and then says nothing: the check ends at its bound.
TEST(ServerProbeBound, SilentServerIsNotReadyWithinTheBound) {
  if (!postgres_test::inPrivateNetwork()) GTEST_SKIP() << "needs a private network";
  postgres_test::SilentListener silent;
  ServerProbe probe("host=127.0.0.1 port=" + std::to_string(silent.port()) +
                    " dbname=tally connect_timeout=10");
  const auto started = Clock::now();
  const Status status = probe.check(milliseconds(300));
  const auto took = Clock::now() - started;
  EXPECT_EQ(status.kind(), Kind::kUnavailable) << status.message();
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(800));
}

}  // namespace
}  // namespace store::postgres
