// tests/store/postgres/handlers_test.cc
// The three routes' handlers, unchanged, over the PostgreSQL backend: served alone and as the
// batches of the database workers' runners, where each request runs on a fiber and the
// batch's statements share pipelines. The answers must be the same either way.
#include "handlers/handlers.h"

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/postgres/backend.h"
#include "store/postgres/postgres_test.h"
#include "support/captured_fd.h"
#include "support/eventually.h"
#include "support/postgres_server.h"
#include "support/recording_sink.h"
#include "support/test_request.h"

namespace {

using Role = store::Backend::Role;

struct Request {
  std::string method, path, body;
};

struct Answer {
  // Zero is no HTTP status, so a request that was never served cannot pass for an answered one.
  int status = 0;
  std::string body;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Lets GoogleTest print a readable answer when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << answer.status << " " << answer.body;
}

// The values go in unescaped, so a quote or backslash in either would break the JSON.
std::string login(std::string_view name, std::string_view password) {
  return R"({"name": ")" + std::string(name) + R"(", "password": ")" + std::string(password) +
         R"("})";
}

// Everything but the uid is fixed, so the tests tell rows in history apart by uid.
std::string completion(std::string_view uid) {
  return R"({"uid": ")" + std::string(uid) +
         R"(", "tid": "1", "time": "2023-07-14T09:05:33Z", "pointsGained": 5})";
}

// The server is shared by the suite, while the handle, the runners, the console and the engine are
// made anew for each test. SetUp empties history only, so a test that changes grants or the
// schema, or stops the server, has to put that back itself.
class RoutesOnPostgres : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<support::PostgresServer>();
    // Gives the tests a completion that is well formed for the handler, and that the server alone
    // refuses, at its row.
    server_->exec("ALTER TABLE history ADD CONSTRAINT no_refused CHECK (uid <> 'refused')");
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    server_->exec("TRUNCATE history");
    handlers::registerRoutes(engine_, db_);
  }

  // Runs the request on whatever stack calls it: the test's own when served alone, or the runner's
  // fiber when called from a job. Both paths share this code, so a difference in answers comes
  // from the batch.
  Answer serve(const Request& request) {
    support::TestRequest in(request.method, request.path, request.body);
    support::RecordingSink sink;
    engine_.serve(in.request, sink);
    return {sink.status, sink.body};
  }

  // Serves `requests` as one batch of `role`'s runner.
  std::vector<Answer> serveBatch(Role role, const std::vector<Request>& requests) {
    // Both vectors get their full size up front. Each job writes to its own index, so answers keep
    // the order of the requests whatever order the jobs finish in, and the pointers to the jobs
    // stay valid.
    std::vector<Answer> answers(requests.size());
    std::vector<store::Job> jobs(requests.size());
    std::vector<store::Job*> pointers;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The job refers to locals of this function and to the caller's requests, so it must have
      // run by the time the runner's call returns.
      jobs[i].work = [this, &requests, &answers, i] { answers[i] = serve(requests[i]); };
      pointers.push_back(&jobs[i]);
    }
    if (role == Role::kReader) {
      postgres_test::Pace pace;
      (void)reader_->runReads(pointers, pace);
    } else {
      (void)writer_->runWrites(pointers);
    }
    return answers;
  }

  static std::unique_ptr<support::PostgresServer> server_;
  // Declared before the runners because they are made from its backend. Members are destroyed in
  // reverse order, so the runners go first.
  store::Handle db_{store::postgres::makeBackend(server_->conninfo())};
  std::unique_ptr<store::BatchRunner> reader_ = db_.backend().batchRunner(Role::kReader);
  std::unique_ptr<store::BatchRunner> writer_ = db_.backend().batchRunner(Role::kWriter);
  // The console writes to these descriptors and the engine uses the console, so the three lines
  // must keep this order.
  support::CapturedFd out_, err_;
  logs::Console console_{{logs::Mode::kRelease, out_.fd(), err_.fd(), false}};
  web::Engine engine_{console_};
};

std::unique_ptr<support::PostgresServer> RoutesOnPostgres::server_;

TEST_F(RoutesOnPostgres, ABatchAnswersAsEachRequestAlone) {
  // Hits, a wrong password, an unknown name and a body that is not JSON share one batch, so an
  // answer that slipped to a neighbour would show.
  const std::vector<Request> reads = {
      {"POST", "/login", login("alice", "wonderland")},
      {"POST", "/login", login("bob", "wrong")},
      {"POST", "/login", login("nobody", "x")},
      {"GET", "/getTasks", ""},
      {"POST", "/login", "{not json"},
      {"POST", "/login", login("dave", "diver")},
  };
  // Served singly first and checked against literal values, so that the last comparison cannot
  // pass by both ways being wrong alike.
  std::vector<Answer> alone;
  for (const Request& request : reads) alone.push_back(serve(request));
  EXPECT_EQ(alone[0].status, 200);
  EXPECT_EQ(alone[0].body,
            "{\n    \"uid\": \"1\",\n    \"name\": \"alice\",\n    \"password\": "
            "\"wonderland\",\n    \"role\": \"admin\"\n}");
  EXPECT_EQ(alone[1].status, 404);
  EXPECT_EQ(alone[2].status, 404);
  EXPECT_EQ(alone[3].status, 200);
  EXPECT_NE(alone[3].body.find("\"name\": \"read a chapter\""), std::string::npos);
  EXPECT_EQ(alone[4].status, 406);
  EXPECT_EQ(alone[5].status, 200);
  EXPECT_EQ(serveBatch(Role::kReader, reads), alone);
}

TEST_F(RoutesOnPostgres, CompletionsInABatchAnswerByTheirOwnRows) {
  // The second row is refused by the constraint and the third has a body of the wrong shape, with
  // good completions on either side of them.
  const std::vector<Request> writes = {
      {"POST", "/completeTask", completion("1")},
      {"POST", "/completeTask", completion("refused")},
      {"POST", "/completeTask", "[]"},
      {"POST", "/completeTask", completion("2")},
  };
  const std::vector<Answer> answers = serveBatch(Role::kWriter, writes);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body,
            "{\n    \"uid\": \"1\",\n    \"tid\": \"1\",\n    \"time\": \"2023-07-14T09:05:33Z\",\n"
            "    \"pointsGained\": 5\n}");
  EXPECT_EQ(answers[1], (Answer{304, ""}));
  EXPECT_EQ(answers[2].status, 406);
  EXPECT_EQ(answers[3].status, 200);
  // The refused row must not undo its neighbours: with four requests in the batch, exactly the two
  // good rows remain.
  EXPECT_EQ(server_->rows("SELECT uid FROM history ORDER BY uid"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(serve(writes[1]), (Answer{304, ""})) << "alone as in a batch";
}

TEST_F(RoutesOnPostgres, AFailedPrepareReportsTheServersMessage) {
  server_->exec(
      "REVOKE SELECT ON users, activities FROM tally; REVOKE INSERT ON history FROM tally");
  const std::vector<Answer> reads = serveBatch(
      Role::kReader, {{"POST", "/login", login("alice", "wonderland")}, {"GET", "/getTasks", ""}});
  const std::vector<Answer> writes =
      serveBatch(Role::kWriter, {{"POST", "/completeTask", completion("1")}});
  // Given back before the checks, since later tests use the same server and role.
  server_->exec("GRANT SELECT ON users, activities TO tally; GRANT INSERT ON history TO tally");
  EXPECT_EQ(reads[0], (Answer{500, ""}));
  EXPECT_EQ(reads[1], (Answer{500, ""}));
  // The same lack of rights answers 304 for a completion but 500 for a login or a task list. None
  // of the three bodies carries the reason; it goes to the console.
  EXPECT_EQ(writes[0], (Answer{304, ""}));
  EXPECT_TRUE(support::eventually([&] {
    return err_.contents().find("permission denied for table activities") != std::string::npos;
  }));
  EXPECT_NE(err_.contents().find("permission denied for table users"), std::string::npos);
}

// A runner that checked the lookup in an earlier batch meets what was taken away since at the
// lookup itself: the login still fails as a failed prepare does, from the first request on.
TEST_F(RoutesOnPostgres, WhatIsTakenAwayAfterTheCheckFailsTheNextLogin) {
  const struct {
    // One case removes the right to read the table, the other the table's name, so the lookup
    // fails with two different server errors.
    std::string takeAway, giveBack, report;
  } cases[] = {
      {"REVOKE SELECT ON users FROM tally", "GRANT SELECT ON users TO tally",
       "permission denied for table users"},
      {"ALTER TABLE users RENAME TO members", "ALTER TABLE members RENAME TO users",
       "relation \"users\" does not exist"},
  };
  const Request right = {"POST", "/login", login("alice", "wonderland")};
  for (const auto& c : cases) {
    // This login makes the runner check the lookup while all is well. It is fatal on failure, but
    // comes before anything is taken away, so leaving here leaves the server unchanged.
    ASSERT_EQ(serveBatch(Role::kReader, {right})[0].status, 200) << c.takeAway;
    server_->exec(c.takeAway);
    // The search below starts at this offset, so that only output written after the change can
    // satisfy it.
    const std::size_t reported = err_.contents().size();
    // Two batches in a row: the first meets the change while the runner still relies on its
    // earlier check, the second comes after that failure. Both must answer alike.
    const Answer kept = serveBatch(Role::kReader, {right})[0];
    const Answer checked = serveBatch(Role::kReader, {right})[0];
    server_->exec(c.giveBack);
    EXPECT_EQ(kept, (Answer{500, ""})) << c.takeAway;
    EXPECT_EQ(checked, (Answer{500, ""})) << c.takeAway;
    EXPECT_TRUE(support::eventually([&] {
      return err_.contents().find(c.report, reported) != std::string::npos;
    })) << c.takeAway;
  }
  // The same runner serves again once the name is restored, so neither failure sticks to it.
  EXPECT_EQ(serveBatch(Role::kReader, {right})[0].status, 200);
}

// As for a missing database file: logins and task lists 500, completions 304; and once the
// server is back, the same runners serve again.
TEST_F(RoutesOnPostgres, AServerThatIsDownAnswersAsAMissingFileAndHeals) {
  const Request reads[] = {{"POST", "/login", login("alice", "wonderland")},
                           {"GET", "/getTasks", ""}};
  const Request write = {"POST", "/completeTask", completion("1")};
  // Until start() below, the runners have no server to reach. Stopping it changes no state in the
  // test's own objects, so what heals later is the runners' own doing.
  server_->stop();
  EXPECT_EQ(serveBatch(Role::kReader, {reads[0], reads[1]}),
            (std::vector<Answer>{{500, ""}, {500, ""}}));
  EXPECT_EQ(serveBatch(Role::kWriter, {write}), (std::vector<Answer>{{304, ""}}));
  server_->start();
  const std::vector<Answer> healed = serveBatch(Role::kReader, {reads[0], reads[1]});
  EXPECT_EQ(healed[0].status, 200);
  EXPECT_EQ(healed[1].status, 200);
  EXPECT_EQ(serveBatch(Role::kWriter, {write})[0].status, 200);
}

TEST_F(RoutesOnPostgres, ACompletionWhoseCommitWasLostAnswers500SayingSo) {
  support::PostgresServer other;
  // libpq pairs the comma-separated hosts and ports by position and tries them in order, so the
  // writer begins on the fixture's server and can reach the other once that one is down.
  const std::string conninfo = "host=" + server_->dir().string() + "," + other.dir().string() +
                               " port=" + std::to_string(server_->port()) + "," +
                               std::to_string(other.port()) + " dbname=tally user=tally";
  // A handle and an engine of its own, because the fixture's know only one server. The console is
  // shared, so the report still lands in err_.
  store::Handle db(store::postgres::makeBackend(conninfo));
  web::Engine engine(console_);
  handlers::registerRoutes(engine, db);
  std::unique_ptr<store::BatchRunner> writer = db.backend().batchRunner(Role::kWriter);
  // COMMIT waits on a lock a deferred trigger takes; the first server stops meanwhile, and
  // the second, which cannot know the transaction, is the one that answers.
  server_->exec(
      "CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS"
      "  $$ BEGIN PERFORM pg_advisory_xact_lock(42); RETURN NULL; END $$;"
      "CREATE CONSTRAINT TRIGGER hold AFTER INSERT ON history DEFERRABLE INITIALLY DEFERRED"
      "  FOR EACH ROW EXECUTE FUNCTION hold();");
  // This session takes advisory lock 42 and keeps it until it ends. The insert itself goes
  // through, since the trigger is deferred; COMMIT then runs the trigger, which waits for the same
  // key.
  store::Result<std::unique_ptr<store::postgres::Connection>> holder =
      store::postgres::Connection::open(server_->conninfo("postgres"), {},
                                        store::Clock::now() + store::kRequestBound);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)
                  ->run(store::postgres::Statement{"SELECT pg_advisory_lock(42)", {}},
                        store::Clock::now() + store::kRequestBound)
                  .status.ok());
  // A thread of its own, because runWrites blocks this one for as long as COMMIT waits. The stop
  // comes only once a session is seen waiting on an advisory lock, so it falls within the commit
  // and not before it.
  std::thread stopper([&] {
    ASSERT_TRUE(support::eventually([&] {
      return !server_->rows("SELECT 1 FROM pg_stat_activity WHERE wait_event = 'advisory'").empty();
    }));
    server_->stop();
  });
  Answer answer;
  store::Job job;
  job.work = [&] {
    const std::string body = completion("1");
    support::TestRequest in("POST", "/completeTask", body);
    support::RecordingSink sink;
    engine.serve(in.request, sink);
    answer = {sink.status, sink.body};
  };
  store::Job* jobs[] = {&job};
  (void)writer->runWrites(jobs);
  // The stop must be complete before the server is started again. The holder and the writer are
  // let go first as well, since their sessions belonged to the stopped server.
  stopper.join();
  holder->reset();
  writer.reset();
  server_->start();
  // The trigger goes before the function it depends on. Left in place, it would make every later
  // insert into history ask for the lock at commit.
  server_->exec("DROP TRIGGER hold ON history; DROP FUNCTION hold()");
  // Not 304, the answer for a refused completion: here nobody can say whether the row was kept.
  EXPECT_EQ(answer, (Answer{500, ""}));
  EXPECT_TRUE(support::eventually([&] {
    return err_.contents().find("the outcome of the commit is unknown") != std::string::npos;
  })) << err_.contents();
}

}  // namespace
