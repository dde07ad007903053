// tests/store/postgres/backend_test.cc
// The PostgreSQL backend's batches on a real private server: the statements of a batch's
// jobs in shared pipelines, a batch's rows in one transaction, and what the jobs see when the
// server refuses, times out, restarts or loses a COMMIT.
#include "store/postgres/backend.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/queries.h"
#include "store/postgres/postgres_test.h"
#include "store/workers.h"
#include "support/eventually.h"
#include "support/postgres_server.h"

namespace store::postgres {
namespace {

using Kind = Status::Kind;
using Role = store::Backend::Role;
using postgres_test::Pace;
using namespace std::chrono_literals;

// "u7" and the like; formatted in a buffer, since gcc 12 warns falsely about the inlined
// copies of a string concatenation here.
std::string numbered(const char* prefix, int n) {
  // snprintf cuts the text to fit, so a long prefix would lose its end and not overrun. The
  // longest text built here, "w239", is far below the 31 characters that fit.
  char text[32];
  std::snprintf(text, sizeof text, "%s%d", prefix, n);
  return text;
}

// A login's store calls, as the handler makes them.
struct Lookup {
  // One job's lookup and its results. work() hands out a closure that keeps this object's address
  // and the handle's, so a Lookup must stay where it is from work() until its batch has run. Tests
  // with a vector of them therefore fill it completely before calling work() on any element.
  explicit Lookup(std::string user) : name(std::move(user)) {}
  std::string name;
  Status prepared;
  // Written only once prepare has succeeded. After a failed prepare the reason is in `prepared`,
  // and this one says nothing about the call.
  Status read;
  std::string password;

  std::function<void()> work(Handle& db) {
    return [this, &db] {
      Result<PreparedStatement> statement = db.prepare(handlers::kLookupUser);
      prepared = statement.status();
      if (!statement.ok()) return;
      std::string user, uid, role;
      // The parameter is a view of `name`, not a copy, which is one more reason the object has to
      // outlive the call.
      const Param params[] = {std::string_view(name)};
      // The destinations follow the order of the statement's columns. All four must be given
      // although the tests look at the password alone.
      const Dest columns[] = {&user, &password, &uid, &role};
      read = statement->queryRow(params, columns);
    };
  }
};

// A completion's store calls, as the handler makes them.
struct Insert {
  // Like Lookup, an Insert must not move between work() and the end of its batch. The SQL can be
  // replaced, but the replacement must take the same four parameters, since work() binds the user,
  // a task id, a time and a number.
  explicit Insert(std::string user, std::string_view insert = handlers::kInsertHistory)
      : uid(std::move(user)), sql(insert) {}
  std::string uid;
  std::string sql;
  Status prepared;
  // Starts as an error, so that a job that never ran, or that stopped at its prepare, cannot pass
  // for a stored row.
  Result<ExecResult> done = Status(Kind::kOther, {}, "not run");

  std::function<void()> work(Handle& db) {
    return [this, &db] {
      Result<PreparedStatement> statement = db.prepare(sql);
      prepared = statement.status();
      if (!statement.ok()) return;
      const Param params[] = {std::string_view(uid), std::string_view("1"),
                              std::string_view("2023-07-14T09:05:33Z"), std::int64_t{5}};
      // Failures of an insert are mostly looked for here and not in `prepared`: the writer's
      // prepare checks nothing with the server, so even a statement that cannot compile is
      // reported by execute.
      done = statement->execute(params);
    };
  }
};

// Runs batches directly on one reader and one writer runner, without worker threads, so that a
// test decides exactly which jobs share a batch. The server is shared by the suite, while the
// handle and both runners are new for each test, which lets the tests count connections and round
// trips from a known start.
class Backend : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<support::PostgresServer>();
    // The trigger on `held` is deferred, so an INSERT there succeeds at once and it is the COMMIT
    // that waits, for as long as another session holds advisory lock 42. The CHECK on `history`
    // gives the tests a row the server refuses by its value: a uid of 'refused' fails with
    // SQLSTATE 23514.
    server_->exec(
        "CREATE TABLE held (n int);"
        "CREATE FUNCTION hold() RETURNS trigger LANGUAGE plpgsql AS"
        "  $$ BEGIN PERFORM pg_advisory_xact_lock(42); RETURN NULL; END $$;"
        "CREATE CONSTRAINT TRIGGER hold AFTER INSERT ON held DEFERRABLE INITIALLY DEFERRED"
        "  FOR EACH ROW EXECUTE FUNCTION hold();"
        "GRANT INSERT ON held TO tally;"
        "ALTER TABLE history ADD CONSTRAINT no_refused CHECK (uid <> 'refused');");
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A test may leave the shared server stopped, as LostCommit's test with two servers does, so
    // the next one starts it again.
    if (!server_->running()) server_->start();
    // Only the rows are reset between tests. Privileges and other settings stay as the last test
    // left them, so a test that revokes something has to grant it back itself.
    server_->exec("TRUNCATE history, held");
    db_ = std::make_unique<Handle>(makeBackend(server_->conninfo()));
    reader_ = db_->backend().batchRunner(Role::kReader);
    writer_ = db_->backend().batchRunner(Role::kWriter);
  }

  void TearDown() override {
    // The runners come from the backend held by db_, so they go first and do not outlive it.
    reader_.reset();
    writer_.reset();
    db_.reset();
  }

  // Runs `works` as one batch of `role`, the jobs arrived at `arrived`.
  void runBatch(Role role, std::vector<std::function<void()>> works,
                Clock::time_point arrived = Clock::now()) {
    // Sized once and never grown, because `pointers` keeps the addresses of its elements.
    std::vector<Job> jobs(works.size());
    std::vector<Job*> pointers;
    for (std::size_t i = 0; i < works.size(); ++i) {
      jobs[i].kind = role == Role::kReader ? Job::Kind::kRead : Job::Kind::kWrite;
      jobs[i].arrived = arrived;
      // `works` is the callee's own copy, so moving out of it leaves the caller's vector whole,
      // and a test can run the same works in a second batch.
      jobs[i].work = std::move(works[i]);
      pointers.push_back(&jobs[i]);
    }
    if (role == Role::kReader) {
      Pace pace;
      const ReadsRun run = reader_->runReads(pointers, pace);
      // A healthy run leaves no read for someone else to run, and the pace is told of as many
      // reads as there were jobs.
      EXPECT_TRUE(run.notRun.empty());
      EXPECT_EQ(pace.noted, works.size());
    } else {
      // Overwritten by each writer batch, not summed: a test that warms the connection first sees
      // the rows of its last batch alone.
      rowsCommitted_ = writer_->runWrites(pointers).rowsCommitted;
    }
  }

  // The counters run on from one batch to the next, so tests take a snapshot before and after and
  // compare the difference.
  PipelineFigures figures() const { return pipelineFigures(db_->backend()); }

  // Lookups and inserts submitted from several threads to workers with `writers` writers.
  void serveFromManyThreads(std::size_t writers);

  // Counts through the server's own helper and not through db_, so looking at the table does not
  // disturb the figures under test. The uid is pasted into the SQL between quotes and must contain
  // none itself.
  std::size_t historyRows(std::string_view uid = {}) const {
    const std::string where = uid.empty() ? "" : " WHERE uid = '" + std::string(uid) + "'";
    // count(*) gives one row even for an empty table, so the first element is there to read.
    return std::stoul(server_->rows("SELECT count(*) FROM history" + where)[0]);
  }

  static std::unique_ptr<support::PostgresServer> server_;
  std::unique_ptr<Handle> db_;
  std::unique_ptr<BatchRunner> reader_;
  std::unique_ptr<BatchRunner> writer_;
  std::size_t rowsCommitted_ = 0;
};

std::unique_ptr<support::PostgresServer> Backend::server_;

TEST_F(Backend, ABatchOfLookupsChecksOnceAConnectionWhereOneByOneTakesTwoEach) {
  const std::string names[] = {"alice", "bob", "carol", "dave"};
  std::vector<Lookup> lookups;
  // Sixteen lookups over four users: number i asks for names[i % 4] and must get passwords[i % 4],
  // so an answer handed to the wrong job shows up. Lookup 6, for example, is carol and expects
  // "singer".
  for (std::size_t i = 0; i < 16; ++i) lookups.emplace_back(names[i % 4]);
  std::vector<std::function<void()>> works;
  for (Lookup& lookup : lookups) works.push_back(lookup.work(*db_));
  const PipelineFigures start = figures();
  runBatch(Role::kReader, works);  // Opens the runner's connection.
  const PipelineFigures before = figures();
  EXPECT_EQ(before.roundTrips - start.roundTrips, 2u) << "the check, then the lookups";
  // One check plus 16 lookups makes 17 statements. Checking for each job would have made 32.
  EXPECT_EQ(before.statements - start.statements, 17u) << "one check for the batch";
  // The same runner keeps its connection and the check made on it, so the 16 lookups alone go out,
  // in a single round trip.
  runBatch(Role::kReader, works);
  const PipelineFigures batched = figures();
  EXPECT_EQ(batched.roundTrips - before.roundTrips, 1u) << "checked on this connection already";
  EXPECT_EQ(batched.statements - before.statements, 16u);
  const std::string passwords[] = {"wonderland", "builder", "singer", "diver"};
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    EXPECT_TRUE(lookups[i].read.ok()) << lookups[i].read.message();
    EXPECT_EQ(lookups[i].password, passwords[i % 4]);
  }

  // The same calls outside the workers go one by one.
  for (Lookup& lookup : lookups) lookup.work (*db_)();
  // Outside a batch each of the 16 calls pays for its prepare and for its query: 16 times 2 is 32.
  EXPECT_EQ(figures().roundTrips - batched.roundTrips, 32u);
  for (const Lookup& lookup : lookups) EXPECT_TRUE(lookup.read.ok()) << lookup.read.message();
}

TEST_F(Backend, EachJobOfABatchGetsItsOwnOutcome) {
  Lookup found("carol");
  // An unknown user is no failure of the statement: the prepare succeeds and the read reports that
  // there is no row. The empty name below is bound as an ordinary value and ends the same way.
  Lookup missing("nobody");
  Lookup empty("");
  Status badPrepare;
  std::vector<std::string> tasks;
  Status listed;
  runBatch(Role::kReader,
           {found.work(*db_), missing.work(*db_),
            [&] { badPrepare = db_->prepare("SELECT * FROM nosuch WHERE name=?").status(); },
            empty.work(*db_),
            [&] {
              Result<ResultSet> rows = db_->query(handlers::kListTasks);
              // Taken first so that a query that fails outright leaves its reason here. It is set
              // again after the loop, because next() returning false does not tell the end of the
              // rows from an error on the way; err() does.
              listed = rows.status();
              if (!rows.ok()) return;
              while (rows->next()) {
                std::string tid, name;
                std::int64_t points = 0;
                const Dest columns[] = {&tid, &name, &points};
                if (rows->scan(columns).ok()) tasks.push_back(name);
              }
              listed = rows->err();
            }});
  EXPECT_TRUE(found.read.ok()) << found.read.message();
  EXPECT_EQ(found.password, "singer");
  EXPECT_TRUE(missing.prepared.ok());
  EXPECT_TRUE(missing.read.isNoRow()) << missing.read.message();
  EXPECT_TRUE(empty.read.isNoRow()) << empty.read.message();
  // The failing prepare sits in the middle of the batch, so the jobs before and after it show that
  // its error stays its own.
  EXPECT_EQ(badPrepare.kind(), Kind::kPrepare);
  EXPECT_EQ(badPrepare.message(), "relation \"nosuch\" does not exist");
  EXPECT_TRUE(listed.ok()) << listed.message();
  EXPECT_EQ(tasks.size(), 10u);
}

TEST_F(Backend, AFailedCheckIsNotSharedWithTheBatchesAfterIt) {
  // The server is shared with the tests that follow, so the right is granted back as soon as the
  // batch that needs it missing has run.
  server_->exec("REVOKE SELECT ON users FROM tally");
  Lookup denied("alice");
  runBatch(Role::kReader, {denied.work(*db_)});
  server_->exec("GRANT SELECT ON users TO tally");
  EXPECT_EQ(denied.prepared.kind(), Kind::kPrepare) << denied.prepared.message();
  EXPECT_EQ(denied.prepared.message(), "permission denied for table users");

  // A second Lookup on the same runner, and so with whatever the first batch left behind: had the
  // failure been kept, this prepare would repeat it although the right is back.
  Lookup allowed("alice");
  runBatch(Role::kReader, {allowed.work(*db_)});
  EXPECT_TRUE(allowed.read.ok()) << allowed.read.message();
}

// A check kept from an earlier batch is given up once its statement no longer compiles: that
// statement fails with the server's reason, and the next prepare asks the server again.
TEST_F(Backend, AKeptCheckIsGivenUpWhenItsStatementFails) {
  // Returning the Lookup by value is fine here, because the closure that points at the local
  // object is finished with when runBatch returns.
  const auto lookUp = [this] {
    Lookup lookup("alice");
    runBatch(Role::kReader, {lookup.work(*db_)});
    return lookup;
  };
  EXPECT_TRUE(lookUp().read.ok());
  server_->exec("REVOKE SELECT ON users FROM tally");
  // Still relies on the check made before the REVOKE: the prepare succeeds and the query itself
  // meets the refusal. That failure drops the kept check, so the next lookup is already refused at
  // its prepare.
  const Lookup kept = lookUp();
  const Lookup checked = lookUp();
  server_->exec("GRANT SELECT ON users TO tally");
  EXPECT_TRUE(kept.prepared.ok());
  EXPECT_EQ(kept.read.kind(), Kind::kPrepare) << kept.read.message();
  EXPECT_EQ(kept.read.message(), "permission denied for table users");
  EXPECT_EQ(checked.prepared.kind(), Kind::kPrepare) << checked.prepared.message();
  EXPECT_EQ(checked.prepared.message(), "permission denied for table users");
  // With the right restored the prepare must succeed again, which shows that the refusal was not
  // kept in place of the check.
  const Lookup allowed = lookUp();
  EXPECT_TRUE(allowed.prepared.ok());
  EXPECT_TRUE(allowed.read.ok()) << allowed.read.message();
}

TEST_F(Backend, ABatchOfRowsIsStoredInOneCommit) {
  std::vector<Insert> inserts;
  for (int i = 0; i < 20; ++i) inserts.emplace_back(numbered("u", i));
  std::vector<std::function<void()>> works;
  // A second loop, after the vector has its final size: growing it later would move the elements
  // away from the addresses the closures hold.
  for (Insert& insert : inserts) works.push_back(insert.work(*db_));
  // The temporary Insert lives to the end of this full statement, and runBatch has finished by
  // then, so its closure never points at a dead object.
  runBatch(Role::kWriter, {Insert("warm").work(*db_)});  // Opens the connection.
  const PipelineFigures before = figures();
  runBatch(Role::kWriter, works);
  EXPECT_EQ(figures().roundTrips - before.roundTrips, 1u) << "the rows and their commit";
  for (const Insert& insert : inserts) {
    ASSERT_TRUE(insert.done.ok()) << insert.done.status().message();
    EXPECT_TRUE(insert.done->committed);
    EXPECT_EQ(insert.done->rowsAffected, 1);
  }
  EXPECT_EQ(rowsCommitted_, 20u);
  // The 20 rows of the batch and the one that warmed the connection; rowsCommitted_ above counts
  // the last batch alone.
  EXPECT_EQ(historyRows(), 21u);
}

// An error normally spoils a whole PostgreSQL transaction, so the neighbours of a refused row are
// stored only if the backend recovers from it. The cases put the refused row first, twice between
// others, and alone.
TEST_F(Backend, ARefusedRowIsUndoneAloneAndTheOthersAreStored) {
  const struct {
    std::vector<std::string> uids;
  } cases[] = {{{"refused", "a", "b"}}, {{"a", "refused", "b", "refused", "c"}}, {{"refused"}}};
  for (const auto& c : cases) {
    server_->exec("TRUNCATE history");
    std::vector<Insert> inserts;
    for (const std::string& uid : c.uids) inserts.emplace_back(uid);
    std::vector<std::function<void()>> works;
    for (Insert& insert : inserts) works.push_back(insert.work(*db_));
    runBatch(Role::kWriter, works);
    std::size_t stored = 0;
    for (const Insert& insert : inserts) {
      if (insert.uid == "refused") {
        ASSERT_FALSE(insert.done.ok());
        EXPECT_EQ(insert.done.status().kind(), Kind::kRefused) << insert.done.status().message();
        // 23514 is PostgreSQL's check_violation, raised by the no_refused constraint that the
        // suite adds to the table.
        EXPECT_EQ(insert.done.status().sqlstate(), "23514");
      } else {
        EXPECT_TRUE(insert.done.ok()) << insert.done.status().message();
        ++stored;
      }
    }
    // Compares the table with what the jobs were told. In the second case three of the five
    // inserts report success, so three rows must be there; in the third case none.
    EXPECT_EQ(historyRows(), stored);
    EXPECT_EQ(historyRows("refused"), 0u);
    EXPECT_EQ(rowsCommitted_, stored);
  }
}

TEST_F(Backend, AnInsertThatDoesNotCompileFailsItsRowsAndNotTheOthers) {
  Insert good("good");
  Insert bad1("bad", "INSERT INTO nosuch (uid, taskid, time, p) VALUES (?, ?, ?, ?)");
  // Copied before work() is called, so each closure points at its own object. The two jobs share
  // one statement text, with a good row between them, and both must be given the compile error.
  Insert bad2 = bad1;
  runBatch(Role::kWriter, {bad1.work(*db_), good.work(*db_), bad2.work(*db_)});
  EXPECT_TRUE(bad1.prepared.ok()) << "the writer checks nothing at prepare";
  for (const Insert* bad : {&bad1, &bad2}) {
    ASSERT_FALSE(bad->done.ok());
    EXPECT_EQ(bad->done.status().kind(), Kind::kPrepare);
    EXPECT_EQ(bad->done.status().message(), "relation \"nosuch\" does not exist");
  }
  EXPECT_TRUE(good.done.ok()) << good.done.status().message();
  EXPECT_EQ(historyRows(), 1u);
}

TEST_F(Backend, AJobWhoseBoundRanOutInTheQueueNeverReachesTheServer) {
  Lookup lookup("alice");
  Insert insert("late");
  const PipelineFigures before = figures();
  // One millisecond past the bound, so both jobs are already late when their batch starts.
  const Clock::time_point longAgo = Clock::now() - kRequestBound - 1ms;
  runBatch(Role::kReader, {lookup.work(*db_)}, longAgo);
  runBatch(Role::kWriter, {insert.work(*db_)}, longAgo);
  // The two jobs learn it at different calls: the lookup at its prepare, the insert at its
  // execute, since a writer's prepare has nothing to ask the server.
  EXPECT_EQ(lookup.prepared.kind(), Kind::kStatementTimeout);
  EXPECT_EQ(insert.done.status().kind(), Kind::kStatementTimeout);
  EXPECT_EQ(figures().roundTrips, before.roundTrips);
  EXPECT_EQ(db_->openConnections(), 0u) << "not even a connection";
  EXPECT_EQ(historyRows(), 0u);
}

// A job whose bound runs out while its batch mates are still running fails alone: the
// pipeline goes out under the bounds of those with time left.
TEST_F(Backend, AJobWhoseBoundRunsOutInItsBatchFailsAlone) {
  for (const Role role : {Role::kReader, Role::kWriter}) {
    Lookup lateLookup("alice"), slowLookup("bob");
    Insert lateInsert("late"), slowInsert("slow");
    std::function<void()> late =
        role == Role::kReader ? lateLookup.work(*db_) : lateInsert.work(*db_);
    std::function<void()> slowWork =
        role == Role::kReader ? slowLookup.work(*db_) : slowInsert.work(*db_);
    // The late job queues its statement with 50 ms left; its mate takes 100 ms to queue.
    std::vector<Job> jobs(2);
    // Back-dating the arrival leaves 50 ms of the bound without having to wait for the rest of it.
    // The mate's 100 ms sleep then outlasts it by about 50 ms.
    jobs[0].arrived = Clock::now() - kRequestBound + 50ms;
    jobs[0].work = late;
    jobs[1].work = [slowWork] {
      std::this_thread::sleep_for(100ms);
      slowWork();
    };
    Job* pointers[] = {&jobs[0], &jobs[1]};
    if (role == Role::kReader) {
      Pace pace;
      (void)reader_->runReads(pointers, pace);
      EXPECT_EQ(lateLookup.prepared.kind(), Kind::kStatementTimeout);
      EXPECT_TRUE(slowLookup.read.ok()) << slowLookup.read.message();
    } else {
      (void)writer_->runWrites(pointers);
      EXPECT_EQ(lateInsert.done.status().kind(), Kind::kStatementTimeout);
      EXPECT_TRUE(slowInsert.done.ok()) << slowInsert.done.status().message();
      // The answers are checked against the table as well: the row of the late job must be
      // missing, not merely reported as failed.
      EXPECT_EQ(historyRows("slow"), 1u);
      EXPECT_EQ(historyRows("late"), 0u);
    }
  }
}

// Gives each statement about 600 ms by back-dating its job. The first is slow by itself and the
// second is stuck behind another session's lock.
TEST_F(Backend, AStatementStopsWhenItsJobsBoundRunsOut) {
  Status slept;
  const auto started = Clock::now();
  runBatch(Role::kReader, {[&] {
             Result<ResultSet> rows = db_->query("SELECT pg_sleep(5)");
             slept = rows.status();
           }},
           Clock::now() - kRequestBound + 600ms);
  EXPECT_EQ(slept.kind(), Kind::kStatementTimeout) << slept.message();
  // The limit leaves about 900 ms of slack over the bound for a slow machine and still lies well
  // below the 5 s sleep.
  EXPECT_LT(Clock::now() - started, 1500ms) << "stopped by the bound, not after the 5 s sleep";

  // A write waits for a lock no longer than its bound either.
  const std::string admin = server_->conninfo("postgres");
  Result<std::unique_ptr<Connection>> holder =
      Connection::open(admin, ConnectOptions{}, postgres_test::soon());
  ASSERT_TRUE(holder.ok());
  // EXCLUSIVE mode conflicts with the lock an INSERT takes but lets plain reads through. The
  // explicit BEGIN matters: the lock lasts until the transaction ends, and this one is left open
  // on purpose.
  const Statement lock[] = {{"BEGIN", {}}, {"LOCK TABLE history IN EXCLUSIVE MODE", {}}};
  for (const auto& r : (*holder)->run(lock, Sync::kEach, postgres_test::soon()))
    ASSERT_TRUE(r.status.ok());
  Insert insert("blocked");
  runBatch(Role::kWriter, {insert.work(*db_)}, Clock::now() - kRequestBound + 600ms);
  ASSERT_FALSE(insert.done.ok());
  // Either limit may be the one that stops the wait, the one on locks or the one on the whole
  // statement, so both kinds are accepted.
  EXPECT_TRUE(insert.done.status().kind() == Kind::kLockTimeout ||
              insert.done.status().kind() == Kind::kStatementTimeout)
      << insert.done.status().message();
  // Closes the holder's connection. The server rolls its open transaction back and frees the lock,
  // so the next insert can go through.
  holder->reset();
  Insert after("after");
  runBatch(Role::kWriter, {after.work(*db_)});
  EXPECT_TRUE(after.done.ok()) << after.done.status().message();
  // Only "after" is there: the blocked insert was really given up and did not slip in once the
  // lock was free.
  EXPECT_EQ(historyRows(), 1u);
}

TEST_F(Backend, ARestartedServerServesTheNextBatchOnANewConnection) {
  Lookup first("alice");
  Insert stored("before");
  runBatch(Role::kReader, {first.work(*db_)});
  runBatch(Role::kWriter, {stored.work(*db_)});
  ASSERT_TRUE(first.read.ok());
  // Taken before the restart, as the number of retired connections is compared with this snapshot.
  const ConnectionFigures opened = db_->backend().connectionFigures();
  EXPECT_EQ(opened.open, 2u);
  EXPECT_EQ(opened.idle, 2u) << "both runners between batches";

  server_->stop();
  server_->start();
  Lookup again("bob");
  Insert storedAgain("after");
  runBatch(Role::kReader, {again.work(*db_)});
  runBatch(Role::kWriter, {storedAgain.work(*db_)});
  EXPECT_TRUE(again.read.ok()) << again.read.message();
  EXPECT_TRUE(storedAgain.done.ok()) << storedAgain.done.status().message();
  const ConnectionFigures healed = db_->backend().connectionFigures();
  EXPECT_EQ(healed.open, 2u);
  // Both runners found their connection dead and replaced it: two more retired, and again two
  // open.
  EXPECT_EQ(healed.retired, opened.retired + 2);
  // "before" survived the restart, and "after" was stored once, not twice, although its batch
  // first met a dead connection.
  EXPECT_EQ(historyRows(), 2u);
}

TEST_F(Backend, ASessionEndedBetweenStatementsOfAJobIsReplaced) {
  Lookup lookup("dave");
  // Also leaves the statement checked on that connection, so the next batch starts with a session
  // that can be found and ended.
  runBatch(Role::kReader, {lookup.work(*db_)});  // Opens the connection.
  int pid = 0;
  // The job checks its statement, the session ends, then the job runs its lookup.
  runBatch(Role::kReader, {[&] {
             Result<PreparedStatement> statement = db_->prepare(handlers::kLookupUser);
             ASSERT_TRUE(statement.ok());
             // Only the reader has run in this test, so tally has a single session, and it is idle
             // because the job is between two statements.
             pid = std::stoi(server_->rows(
                 "SELECT pid FROM pg_stat_activity WHERE usename = 'tally' AND state = 'idle'")[0]);
             server_->rows("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
             // pg_terminate_backend only sends a signal. Without waiting for the session to
             // disappear, the lookup could still reach it and the test would prove nothing.
             ASSERT_TRUE(support::eventually([&] {
               return server_
                   ->rows("SELECT 1 FROM pg_stat_activity WHERE pid = " + std::to_string(pid))
                   .empty();
             }));
             std::string name, password, uid, role;
             const Param params[] = {std::string_view("dave")};
             const Dest columns[] = {&name, &password, &uid, &role};
             // The statement was prepared on the session that is now gone, yet the job sees no
             // error: the lookup is answered on a new connection.
             lookup.read = statement->queryRow(params, columns);
             lookup.password = password;
           }});
  EXPECT_TRUE(lookup.read.ok()) << lookup.read.message();
  EXPECT_EQ(lookup.password, "diver");
}

TEST_F(Backend, AServerThatIsDownFailsEachCallAsUnavailableAndHealsOnceBack) {
  server_->stop();
  Lookup lookup("alice");
  Insert insert("down");
  Status listed;
  runBatch(Role::kReader,
           {lookup.work(*db_), [&] { listed = db_->query(handlers::kListTasks).status(); }});
  runBatch(Role::kWriter, {insert.work(*db_)});
  EXPECT_EQ(lookup.prepared.kind(), Kind::kUnavailable);
  EXPECT_EQ(listed.kind(), Kind::kUnavailable);
  EXPECT_FALSE(insert.done.ok());
  EXPECT_EQ(insert.done.status().kind(), Kind::kUnavailable);
  // Failed attempts to connect must not be counted as open connections.
  EXPECT_EQ(db_->openConnections(), 0u);

  server_->start();
  // The same handle and runners are used again, and the same Lookup and Insert, whose results are
  // overwritten by this second run.
  runBatch(Role::kReader, {lookup.work(*db_)});
  runBatch(Role::kWriter, {insert.work(*db_)});
  EXPECT_TRUE(lookup.read.ok()) << lookup.read.message();
  EXPECT_TRUE(insert.done.ok()) << insert.done.status().message();
}

// The database workers over this backend: readers and writers on their own threads, each
// with its runner and fibers, fed from several threads at once. With several writers their
// batches commit side by side: every completion answered as stored is a row, and no other.
TEST_F(Backend, TheWorkersServeJobsFromManyThreads) {
  for (const std::size_t writers : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(std::to_string(writers) + " writers");
    server_->exec("TRUNCATE history");
    serveFromManyThreads(writers);
  }
}

void Backend::serveFromManyThreads(std::size_t writers) {
  constexpr int kThreads = 4;
  constexpr int kEach = 60;
  // Filled completely before a thread starts. After that the vectors do not change size, and each
  // thread uses its own range of 60 indexes, such as 60 to 119 for t = 1, so the elements need no
  // lock.
  std::vector<Lookup> lookups;
  std::vector<Insert> inserts;
  for (int i = 0; i < kThreads * kEach; ++i) {
    lookups.emplace_back(i % 2 == 0 ? "alice" : "bob");
    inserts.emplace_back(numbered("w", i));
  }
  std::atomic<int> finished{0};
  {
    // The inner block ends the workers before the answers are read below.
    Workers workers(*db_, {.readers = 3, .writers = writers, .spareReaders = 0});
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
      submitters.emplace_back([&, t] {
        for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
          // Each index submits a read and then a write, so both kinds are queued together
          // throughout.
          for (const bool write : {false, true}) {
            Job job;
            job.kind = write ? Job::Kind::kWrite : Job::Kind::kRead;
            job.work = write ? inserts[i].work(*db_) : lookups[i].work(*db_);
            job.finished = [&finished] { finished.fetch_add(1); };
            workers.submit(std::move(job));
          }
        }
      });
    }
    for (std::thread& submitter : submitters) submitter.join();
    // Submitting does not wait for the work, so the joined threads say nothing about the jobs.
    // Every finished job counts once: 2 kinds times 4 threads times 60 is 480.
    ASSERT_TRUE(support::eventually([&] { return finished.load() == 2 * kThreads * kEach; }));
  }
  for (const Lookup& lookup : lookups) {
    EXPECT_TRUE(lookup.read.ok()) << lookup.read.message();
    EXPECT_EQ(lookup.password, lookup.name == "alice" ? "wonderland" : "builder");
  }
  for (const Insert& insert : inserts)
    EXPECT_TRUE(insert.done.ok()) << insert.done.status().message();
  // Together with the check that every insert succeeded, this shows that no row was lost and none
  // stored twice.
  EXPECT_EQ(historyRows(), static_cast<std::size_t>(kThreads * kEach));
  // With three writers the limit is 3 + 3 + 2 = 8. It is an upper bound because not every runner
  // need have opened its connection.
  EXPECT_LE(db_->openConnections(), 3u + writers + 2u)
      << "readers, the writers and this test's runners";
}

TEST(BackendFull, AServerWithNoConnectionLeftFailsAsUnavailable) {
  support::PostgresServer::Options options;
  // Four connections, one of them reserved for superusers, leave three for ordinary logins such as
  // the backend's.
  options.maxConnections = 4;
  options.settings = {"superuser_reserved_connections=1"};
  support::PostgresServer server(options);
  Handle db(makeBackend(server.conninfo()));
  std::vector<std::unique_ptr<Handle>> others;
  std::vector<std::unique_ptr<BatchRunner>> holders;
  // Fill every ordinary connection.
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<Handle>(makeBackend(server.conninfo())));
    // Making a handle takes no connection; the prepare does, and the handle keeps it. That is why
    // `db` could be made first without using up a place.
    ASSERT_TRUE(others.back()->prepare(handlers::kLookupUser).ok());
  }
  const Result<PreparedStatement> refused = db.prepare(handlers::kLookupUser);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().kind(), Kind::kUnavailable) << refused.status().message();
  EXPECT_NE(refused.status().message().find("connection"), std::string::npos)
      << refused.status().message();
  // Destroying the last handle closes its connection and frees a place for `db`, which has to try
  // again and not remember its refusal.
  others.pop_back();
  EXPECT_TRUE(db.prepare(handlers::kLookupUser).ok()) << "heals once one is free";
}

// A COMMIT held by a deferred trigger that waits on an advisory lock, and its session ended
// from the server while it waits: what became of the batch is asked, and learnt.
class LostCommit : public Backend {
 protected:
  // Takes lock 42 for the session, not for a transaction, so it is held until the returned
  // connection is closed. The caller keeps the pointer as long as COMMITs on `held` should wait.
  std::unique_ptr<Connection> holdLock(const support::PostgresServer& server) {
    Result<std::unique_ptr<Connection>> holder =
        Connection::open(server.conninfo("postgres"), ConnectOptions{}, postgres_test::soon());
    EXPECT_TRUE(holder.ok());
    EXPECT_TRUE((*holder)
                    ->run(Statement{"SELECT pg_advisory_lock(42)", {}}, postgres_test::soon())
                    .status.ok());
    return std::move(*holder);
  }

  // Ends tally's session on `server` once its COMMIT waits for the lock; `then` runs after.
  static std::thread endWhenWaiting(const support::PostgresServer& server,
                                    std::function<void()> then = nullptr) {
    // The thread keeps a reference to the server and has to be joined by the caller. An ASSERT
    // that fails in it ends the thread's function, not the test.
    return std::thread([&server, then = std::move(then)] {
      const std::string waiting =
          "SELECT pid FROM pg_stat_activity WHERE usename = 'tally' AND wait_event = 'advisory'";
      // PostgreSQL shows 'advisory' as the wait event of a session waiting for such a lock, which
      // here means that the batch has reached its COMMIT.
      ASSERT_TRUE(support::eventually([&] { return !server.rows(waiting).empty(); }));
      // A given `then` takes the place of the termination: the test with two servers stops the
      // whole server instead.
      if (then) {
        then();
        return;
      }
      server.rows(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = "
          "'tally' AND wait_event = 'advisory'");
    });
  }
};

TEST_F(LostCommit, IsAbortedWhenTheSameServerSaysSo) {
  std::unique_ptr<Connection> holder = holdLock(*server_);
  Insert held("held", "INSERT INTO held (n) VALUES (?)");
  Insert plain("plain");
  std::thread ender = endWhenWaiting(*server_);
  // Written out because `held` has one column, while Insert::work binds four parameters.
  runBatch(Role::kWriter, {[&] {
                             Result<PreparedStatement> s = db_->prepare(held.sql);
                             const Param params[] = {std::int64_t{1}};
                             held.done = s->execute(params);
                           },
                           plain.work(*db_)});
  // Joined before the first ASSERT: returning from the test with the thread still joinable would
  // end the whole process.
  ender.join();
  for (const Insert* insert : {&held, &plain}) {
    ASSERT_FALSE(insert->done.ok());
    // The session ended while the trigger ran, before the commit was done, so the transaction was
    // rolled back. The backend has to find that out and report a definite failure, for both jobs,
    // as they shared the transaction.
    EXPECT_NE(insert->done.status().kind(), Kind::kOutcomeUnknown)
        << insert->done.status().message();
  }
  EXPECT_EQ(historyRows(), 0u);
  EXPECT_EQ(server_->rows("SELECT count(*) FROM held")[0], "0");
  holder.reset();

  Insert next("next");
  runBatch(Role::kWriter, {next.work(*db_)});
  EXPECT_TRUE(next.done.ok()) << "the connection that asked serves on";
}

// Two writers' batches in flight at once: one's COMMIT held, the other's stored beside it;
// the held one's session ended then, its outcome is learnt on a connection of its own.
TEST_F(LostCommit, OfOneWriterLeavesTheAnswersOfTheOthersTrue) {
  std::unique_ptr<Connection> holder = holdLock(*server_);
  Insert held("held", "INSERT INTO held (n) VALUES (?)");
  Insert beside("beside");
  Insert after("after");
  std::atomic<int> finished{0};
  std::atomic<bool> heldFinished{false};
  const auto submit = [&](Workers& workers, std::function<void()> work,
                          std::function<void()> then) {
    Job job;
    job.kind = Job::Kind::kWrite;
    job.work = std::move(work);
    // `then` runs before the count goes up, so whoever sees the count for a job also sees what its
    // `then` has set.
    job.finished = [&finished, then = std::move(then)] {
      if (then) then();
      finished.fetch_add(1);
    };
    workers.submit(std::move(job));
  };
  const std::string waiting =
      "SELECT pid FROM pg_stat_activity WHERE usename = 'tally' AND wait_event = 'advisory'";
  {
    Workers workers(*db_, {.readers = 1, .writers = 2, .spareReaders = 0});
    submit(
        workers,
        [&] {
          Result<PreparedStatement> s = db_->prepare(held.sql);
          const Param params[] = {std::int64_t{1}};
          held.done = s->execute(params);
        },
        [&] { heldFinished = true; });
    // The second insert is submitted only after the first batch hangs in its COMMIT. Sent earlier,
    // it could join that batch and be lost with it.
    ASSERT_TRUE(support::eventually([&] { return !server_->rows(waiting).empty(); }));
    submit(workers, beside.work(*db_), nullptr);
    // Far within the held COMMIT's bound, which would otherwise end its wait.
    ASSERT_TRUE(support::eventually([&] { return finished.load() == 1; }, 3s));
    // One job has finished and it is not the held one, so the stored row checked next was
    // committed by the other writer.
    EXPECT_FALSE(heldFinished.load()) << "the held commit still waits";
    EXPECT_EQ(historyRows("beside"), 1u);
    server_->rows(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'tally' AND "
        "wait_event = 'advisory'");
    ASSERT_TRUE(support::eventually([&] { return finished.load() == 2; }));
    submit(workers, after.work(*db_), nullptr);
    ASSERT_TRUE(support::eventually([&] { return finished.load() == 3; }));
  }
  ASSERT_TRUE(beside.done.ok()) << beside.done.status().message();
  EXPECT_TRUE(beside.done->committed);
  ASSERT_FALSE(held.done.ok());
  EXPECT_NE(held.done.status().kind(), Kind::kOutcomeUnknown) << held.done.status().message();
  EXPECT_EQ(server_->rows("SELECT count(*) FROM held")[0], "0");
  EXPECT_TRUE(after.done.ok()) << after.done.status().message();
  // "beside" and "after"; the held insert went to another table and left nothing there.
  EXPECT_EQ(historyRows(), 2u);
}

TEST_F(LostCommit, IsUnknownWhenAnotherServerAnswers) {
  support::PostgresServer other;
  // A list of two hosts: the first serves until it stops; then the second answers.
  const std::string conninfo = "host=" + server_->dir().string() + "," + other.dir().string() +
                               " port=" + std::to_string(server_->port()) + "," +
                               std::to_string(other.port()) + " dbname=tally user=tally";
  // A handle of its own, because the fixture's db_ knows a single server.
  Handle db(makeBackend(conninfo));
  std::unique_ptr<BatchRunner> writer = db.backend().batchRunner(Role::kWriter);
  std::unique_ptr<Connection> holder = holdLock(*server_);
  Result<ExecResult> done = Status(Kind::kOther, {}, "not run");
  // Stopping the server ends the waiting COMMIT and also keeps the first host from answering, so
  // the question about the batch goes to the second.
  std::thread ender = endWhenWaiting(*server_, [&] { server_->stop(); });
  Job job;
  job.kind = Job::Kind::kWrite;
  job.work = [&] {
    Result<PreparedStatement> s = db.prepare("INSERT INTO held (n) VALUES (?)");
    const Param params[] = {std::int64_t{1}};
    done = s->execute(params);
  };
  Job* jobs[] = {&job};
  (void)writer->runWrites(jobs);
  ender.join();
  holder.reset();
  ASSERT_FALSE(done.ok());
  // The second server never saw the transaction, so its answer proves neither a commit nor a
  // rollback, and the job must be told just that.
  EXPECT_EQ(done.status().kind(), Kind::kOutcomeUnknown) << done.status().message();
  EXPECT_NE(done.status().message().find("unknown"), std::string::npos);
  writer.reset();
}

// Synchronous replication to a standby that never comes holds every COMMIT after its record
// is written: a session ended there has committed on the server, and once the server no
// longer waits for a standby (here: the session that asks commits locally) the batch's
// answers say so. While it still waits, the outcome is unknown (commit_test.cc).
TEST(LostCommitAfterItsRecord, IsCommittedWhenTheSameServerSaysSo) {
  support::PostgresServer::Options options;
  options.settings = {"synchronous_standby_names=nobody", "synchronous_commit=local"};
  support::PostgresServer server(options);
  // Only tally's sessions wait for the standby; the schema's and the checks' do not.
  server.exec("ALTER ROLE tally SET synchronous_commit = on");
  Handle db(makeBackend(server.conninfo()));
  std::unique_ptr<BatchRunner> writer = db.backend().batchRunner(Role::kWriter);
  std::thread ender([&server] {
    const std::string waiting =
        "SELECT pid FROM pg_stat_activity WHERE usename = 'tally' AND wait_event = 'SyncRep'";
    // 'SyncRep' is the wait for a standby, which PostgreSQL enters after the commit record is
    // written. Ending the session at this point can no longer undo the batch.
    ASSERT_TRUE(support::eventually([&] { return !server.rows(waiting).empty(); }));
    // Sessions opened from now on, as the one that asks, commit locally.
    server.exec("ALTER ROLE tally SET synchronous_commit = local");
    server.rows(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'tally' AND "
        "wait_event = 'SyncRep'");
  });
  std::vector<Insert> inserts;
  for (const char* uid : {"a", "b", "c"}) inserts.emplace_back(uid);
  std::vector<Job> jobs(inserts.size());
  std::vector<Job*> pointers;
  for (std::size_t i = 0; i < inserts.size(); ++i) {
    jobs[i].kind = Job::Kind::kWrite;
    jobs[i].work = inserts[i].work(db);
    pointers.push_back(&jobs[i]);
  }
  const WritesRun run = writer->runWrites(pointers);
  ender.join();
  for (const Insert& insert : inserts) {
    ASSERT_TRUE(insert.done.ok()) << insert.done.status().message();
    // The connection was lost before the COMMIT was answered, so this success can only come from
    // asking the server afterwards.
    EXPECT_TRUE(insert.done->committed);
  }
  EXPECT_EQ(run.rowsCommitted, 3u);
  // Exactly three rows: the batch was recognised as stored and not sent a second time.
  EXPECT_EQ(server.rows("SELECT count(*) FROM history"), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace store::postgres
