// tests/e2e/postgres_test.cc
// The real binary on a private PostgreSQL server, and what only a server does to it: the
// server stopped and started again, sessions ended under tally between statements and during
// COMMIT, statements held past the request's bound, grants taken away and connection slots
// all taken. tally heals from each without a restart, and a completion is answered 200 only
// when its row is stored.
#include <libpq-fe.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/postgres_server.h"
#include "support/private_network.h"
#include "support/tally_process.h"
#include "support/test_store.h"

namespace {

using support::HttpClient;
using support::PostgresServer;
using support::StoreKind;
using support::TallyProcess;
using support::TempDir;
using support::TestStore;
using testing::HasSubstr;
using testing::Not;

constexpr std::uint16_t kPort = 8080;

const auto* const kPrivateNetwork =
    testing::AddGlobalTestEnvironment(new support::PrivateNetworkEnvironment("port 8080"));

// A session of the test's own, as another program would hold one.
class Session {
 public:
  explicit Session(const std::string& conninfo) : connection_(PQconnectdb(conninfo.c_str())) {
    if (!connected()) ADD_FAILURE() << PQerrorMessage(connection_);
  }
  ~Session() { PQfinish(connection_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool connected() const { return PQstatus(connection_) == CONNECTION_OK; }

  // Runs `sql`; a failure fails the test.
  void exec(const std::string& sql) {
    PGresult* result = PQexec(connection_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
    PQclear(result);
  }

 private:
  PGconn* connection_;
};

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

const std::string kLogin = post("/login", R"({"name": "alice", "password": "wonderland"})");
const std::string kGetTasks = "GET /getTasks HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kAlice =
    "{\n    \"uid\": \"1\",\n    \"name\": \"alice\",\n    \"password\": \"wonderland\",\n"
    "    \"role\": \"admin\"\n}";

// A completion told apart from the others by its points.
std::string completion(int points) {
  return post("/completeTask",
              R"({"uid": "1", "tid": "2", "pointsGained": )" + std::to_string(points) + "}");
}

std::optional<support::HttpAnswer> request(std::string_view raw) {
  HttpClient client(kPort);
  if (!client.connected() || !client.send(raw)) return std::nullopt;
  return client.readAnswer();
}

// The status of `raw` on a fresh connection; 0 when no answer came.
int statusOf(std::string_view raw) {
  const auto answer = request(raw);
  return answer ? answer->status : 0;
}

// Answers 200 again, within the healing time that an operator would wait.
bool healed(std::string_view raw) {
  return support::eventually([&] { return statusOf(raw) == 200; }, std::chrono::seconds(30));
}

// tally on the demo rows of the program's server, in release mode.
class PostgresServing : public testing::Test {
 protected:
  void SetUp() override { store_.loadDemo(); }

  PostgresServer& server() { return support::sharedPostgres(); }

  std::unique_ptr<TallyProcess> startTally(const std::string& conninfo) {
    auto tally = std::make_unique<TallyProcess>(
        TALLY_BINARY, store_.workDir(),
        std::map<std::string, std::string>{{"TALLY_MODE", "release"},
                                           {"TALLY_DATABASE", conninfo}});
    EXPECT_TRUE(tally->waitUntilListening()) << tally->err();
    return tally;
  }
  std::unique_ptr<TallyProcess> startTally() { return startTally(store_.conninfo()); }

  // Each route answers 200 once, so that tally holds connections to end.
  void warmUp(int points) {
    EXPECT_EQ(statusOf(kLogin), 200);
    EXPECT_EQ(statusOf(kGetTasks), 200);
    EXPECT_EQ(statusOf(completion(points)), 200);
  }

  // Whether history holds the completion of `points`.
  bool stored(int points) const {
    return store_.rows("SELECT count(*) FROM history WHERE pointsGained = " +
                       std::to_string(points)) == std::vector<std::string>{"1"};
  }

  // The promise of a completion's answer: 200 only when its row is stored, 304 only when it
  // is not, and otherwise a 500 whose failure report says that nobody knows.
  void expectKeptPromise(int status, int points, const TallyProcess& tally) const {
    switch (status) {
      case 200:
        EXPECT_TRUE(stored(points)) << "answered 200, not stored: " << points;
        break;
      case 304:
        EXPECT_FALSE(stored(points)) << "answered 304, stored: " << points;
        break;
      case 500:
        EXPECT_THAT(tally.err(), HasSubstr("the outcome of the commit is unknown")) << points;
        break;
      default:
        ADD_FAILURE() << "completion " << points << " answered " << status;
    }
  }

  TestStore store_{StoreKind::kPostgres};
};

// The three routes answer as they do on SQLite when the database cannot be reached at all.
void expectUnreachable(const TallyProcess& tally) {
  const auto login = request(kLogin);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 500);
  EXPECT_EQ(login->body, "");
  const auto tasks = request(kGetTasks);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->status, 500);
  const auto stored = request(completion(-1));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 304);
  EXPECT_EQ(stored->body, "");
  EXPECT_THAT(tally.err(), HasSubstr("panic recovered"));
}

TEST_F(PostgresServing, ServerRestartedMidRunFailsThenHeals) {
  const auto tally = startTally();
  warmUp(1);
  const auto before = request(kGetTasks);
  ASSERT_TRUE(before);

  server().stop();
  expectUnreachable(*tally);
  server().start();

  EXPECT_TRUE(healed(kLogin)) << tally->err();
  const auto tasks = request(kGetTasks);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->status, 200);
  EXPECT_EQ(tasks->body, before->body);
  EXPECT_EQ(statusOf(completion(3)), 200);
  EXPECT_EQ(store_.rows("SELECT pointsGained FROM history ORDER BY pointsGained"),
            (std::vector<std::string>{"1", "3"}));
  EXPECT_THAT(tally->err(), Not(HasSubstr("password")));
}

// Every session of tally's role is ended while tally is idle, between two statements: the
// next requests find their connections gone.
TEST_F(PostgresServing, SessionsEndedBetweenStatementsHeal) {
  const auto tally = startTally();
  warmUp(1);
  const std::vector<std::string> ended = server().rows(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'tally'");
  ASSERT_THAT(ended, testing::Contains("t"));  // tally held sessions, which are gone now.

  HttpClient client(kPort);
  ASSERT_TRUE(client.connected());
  std::vector<std::pair<int, int>> completions;  // Points, status.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& raw : {kLogin, kGetTasks}) {
      ASSERT_TRUE(client.send(raw));
      const auto answer = client.readAnswer();
      ASSERT_TRUE(answer) << client.error();
      // A read that met the lost connection fails as a lost server's would, no worse.
      EXPECT_THAT(answer->status, testing::AnyOf(200, 500)) << raw.substr(0, 12);
    }
    const int points = 10 + round;
    ASSERT_TRUE(client.send(completion(points)));
    const auto answer = client.readAnswer();
    ASSERT_TRUE(answer) << client.error();
    completions.emplace_back(points, answer->status);
  }
  for (const auto& [points, status] : completions) expectKeptPromise(status, points, *tally);

  const auto login = request(kLogin);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(login->body, kAlice);
  EXPECT_EQ(statusOf(kGetTasks), 200);
  EXPECT_EQ(statusOf(completion(20)), 200);
  EXPECT_TRUE(stored(20));
}

// Rows inserted into history commit only once the advisory lock 42 is free: a deferred trigger
// takes it at COMMIT.
constexpr const char* kHoldCommits = R"(
  CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS
    $$ BEGIN PERFORM pg_advisory_xact_lock(42); RETURN NULL; END $$;
  CREATE CONSTRAINT TRIGGER hold AFTER INSERT ON history DEFERRABLE INITIALLY DEFERRED
    FOR EACH ROW EXECUTE FUNCTION hold();
)";
// tally's sessions that wait for that lock.
constexpr const char* kWaitingCommits =
    "SELECT pid FROM pg_stat_activity WHERE usename = 'tally' AND wait_event = 'advisory'";

// COMMIT is held up by the lock, which the test holds; the committing session is ended while
// it waits. The transaction is then known not to be
// stored, on the same server: 304, and no row.
TEST_F(PostgresServing, SessionEndedDuringCommitIsAnsweredByTheOutcome) {
  store_.exec(kHoldCommits);
  const auto tally = startTally();
  warmUp(1);

  Session holder(server().conninfo("postgres"));
  ASSERT_TRUE(holder.connected());
  holder.exec("SELECT pg_advisory_lock(42)");
  std::optional<support::HttpAnswer> answer;
  std::thread poster([&] { answer = request(completion(77)); });
  std::vector<std::string> pids;
  EXPECT_TRUE(support::eventually([&] { return !(pids = server().rows(kWaitingCommits)).empty(); },
                                  std::chrono::seconds(4)));
  for (const std::string& pid : pids) server().rows("SELECT pg_terminate_backend(" + pid + ")");
  holder.exec("SELECT pg_advisory_unlock(42)");
  poster.join();

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 304) << tally->err();
  EXPECT_EQ(answer->body, "");
  expectKeptPromise(answer->status, 77, *tally);
  EXPECT_TRUE(healed(completion(78))) << tally->err();
  EXPECT_TRUE(stored(78));
}

// As above, but the server goes away while COMMIT waits, and the only one left to ask is
// another server (the second of the setting's hosts), which cannot know the transaction:
// neither 200 nor 304 would be honest.
TEST_F(PostgresServing, CommitWhoseServerIsGoneIsAnsweredOutcomeUnknown) {
  store_.exec(kHoldCommits);
  PostgresServer other;
  const std::string hosts = "host='" + server().dir().string() + "," + other.dir().string() +
                            "' port=" + std::to_string(server().port()) + "," +
                            std::to_string(other.port()) + " dbname=tally user=tally";
  const auto tally = startTally(hosts);
  warmUp(1);

  std::optional<support::HttpAnswer> answer;
  {
    Session holder(server().conninfo("postgres"));
    ASSERT_TRUE(holder.connected());
    holder.exec("SELECT pg_advisory_lock(42)");
    std::thread poster([&] { answer = request(completion(77)); });
    EXPECT_TRUE(support::eventually([&] { return !server().rows(kWaitingCommits).empty(); },
                                    std::chrono::seconds(4)));
    server().stop();
    poster.join();
  }
  server().start();

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500) << tally->err();
  EXPECT_EQ(answer->body, "");
  EXPECT_THAT(tally->err(), HasSubstr("the outcome of the commit is unknown"));
  EXPECT_FALSE(stored(77));  // The server's shutdown rolled it back, which tally cannot see.
}

// The test holds history's lock past the request's bound: the completion gives up, as it does
// on a SQLite file that another program keeps locked, while the reads go on.
TEST_F(PostgresServing, LockHeldPastTheBoundFailsOnlyTheCompletion) {
  const auto tally = startTally();
  warmUp(1);
  {
    Session locker(server().conninfo("postgres"));
    ASSERT_TRUE(locker.connected());
    locker.exec("BEGIN");
    locker.exec("LOCK TABLE history IN ACCESS EXCLUSIVE MODE");
    const auto sent = std::chrono::steady_clock::now();
    const auto refused = request(completion(2));
    const auto waited = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 304);
    EXPECT_GE(waited, std::chrono::milliseconds(4000));  // It did wait, for most of the bound.
    EXPECT_EQ(statusOf(kLogin), 200);
    EXPECT_EQ(statusOf(kGetTasks), 200);
    locker.exec("ROLLBACK");
  }
  EXPECT_EQ(statusOf(completion(3)), 200);
  EXPECT_EQ(store_.rows("SELECT pointsGained FROM history ORDER BY pointsGained"),
            (std::vector<std::string>{"1", "3"}));
}

// A task list whose query runs past the request's bound is cancelled by the server: a handler
// failure, with the server's reason in the report.
TEST_F(PostgresServing, QueryPastTheBoundIsCancelled) {
  store_.exec(
      "ALTER TABLE activities RENAME TO activity_rows;"
      "CREATE VIEW activities AS SELECT tid, name, points FROM activity_rows"
      "  WHERE (SELECT pg_sleep(30)::text) IS NOT NULL;"
      "GRANT SELECT ON activities TO tally;");
  const auto tally = startTally();
  EXPECT_EQ(statusOf(kLogin), 200);
  const auto sent = std::chrono::steady_clock::now();
  const auto tasks = request(kGetTasks);
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->status, 500);
  EXPECT_GE(waited, std::chrono::milliseconds(4000));
  EXPECT_LT(waited, std::chrono::seconds(25));  // Not the whole sleep: the server cancelled it.
  EXPECT_THAT(tally->err(), HasSubstr("statement timeout"));
  EXPECT_EQ(statusOf(kLogin), 200);
}

// Without its grants the role's statements fail as missing tables do on SQLite.
TEST_F(PostgresServing, MissingGrantsFailLikeMissingTables) {
  const auto tally = startTally();
  warmUp(1);
  const struct {
    std::string revoke, raw;
    int status;
    std::string report;  // "" for none.
  } cases[] = {
      {"REVOKE SELECT ON users FROM tally", kLogin, 500, "permission denied for table users"},
      {"REVOKE SELECT ON activities FROM tally", kGetTasks, 500,
       "permission denied for table activities"},
      {"REVOKE INSERT ON history FROM tally", completion(2), 304, ""},
  };
  for (const auto& c : cases) {
    store_.exec(c.revoke);
    const std::size_t reported = tally->err().size();
    const auto answer = request(c.raw);
    ASSERT_TRUE(answer) << c.revoke;
    EXPECT_EQ(answer->status, c.status) << c.revoke;
    EXPECT_EQ(answer->body, "") << c.revoke;
    const std::string report = tally->err().substr(reported);
    if (c.report.empty()) {
      EXPECT_EQ(report, "") << c.revoke;
    } else {
      EXPECT_THAT(report, HasSubstr(c.report)) << c.revoke;
    }
  }
  store_.exec("GRANT SELECT ON users, activities TO tally; GRANT INSERT ON history TO tally");
  EXPECT_EQ(statusOf(kLogin), 200);
  EXPECT_EQ(statusOf(kGetTasks), 200);
  EXPECT_EQ(statusOf(completion(3)), 200);
  EXPECT_EQ(store_.rows("SELECT pointsGained FROM history ORDER BY pointsGained"),
            (std::vector<std::string>{"1", "3"}));
}

// Another program holds every connection slot the server gives roles that are not
// superusers. tally runs on two CPUs, where it opens only a few connections (its readers and
// writers, the pool's and one for each writer to ask about a commit: store/postgres/backend.h),
// so that the slots freed afterwards are enough for all of them.
TEST(PostgresSlots, TooManyConnectionsFailLikeAnUnreachableServerThenHeal) {
  constexpr int kSlots = 12;  // And one more kept for the test's own statements.
  PostgresServer server(
      {.maxConnections = kSlots + 1, .settings = {"superuser_reserved_connections=1"}});
  TempDir dir;
  std::vector<std::unique_ptr<Session>> holders;
  for (int i = 0; i < kSlots; ++i) {
    holders.push_back(std::make_unique<Session>(server.conninfo("tally")));
    ASSERT_TRUE(holders.back()->connected());
  }
  TallyProcess tally(TALLY_BINARY, dir.path(),
                     {{"TALLY_MODE", "release"}, {"TALLY_DATABASE", server.conninfo()}},
                     {.cpus = 2});
  ASSERT_TRUE(tally.waitUntilListening()) << tally.err();
  expectUnreachable(tally);
  EXPECT_TRUE(server.rows("SELECT * FROM history").empty());

  holders.clear();
  EXPECT_TRUE(healed(kLogin)) << tally.err();
  EXPECT_EQ(statusOf(kGetTasks), 200);
  EXPECT_EQ(statusOf(completion(1)), 200);
  EXPECT_EQ(server.rows("SELECT pointsGained FROM history"), (std::vector<std::string>{"1"}));
}

}  // namespace
