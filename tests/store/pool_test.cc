// tests/store/pool_test.cc
#include "store/sqlite/pool.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/handle.h"
#include "store/sqlite/backend.h"
#include "support/file_modes.h"
#include "support/scratch_db.h"

namespace store::sqlite {
namespace {

using support::ScratchDb;
using namespace std::chrono_literals;

// Tests the SQLite connection pool: which connections it reuses, keeps, closes or retires, and how
// readers and writers wait for each other at its gate. Tests work mostly through a Handle on a
// scratch database and read the effect from its connection counters; two drive Pool and Lease
// directly. An operation holds a connection until its result set ends, is released or is
// destroyed, so the order of those events is what the tests arrange. The lock tests add a reader
// left open or a separate SQLite handle, and measure against a busy timeout of about 5 s.
const std::string kSchema = support::tallySchema(
    "INSERT INTO users VALUES ('alice', 'wonderland', '1', 'admin');\n"
    "INSERT INTO activities VALUES ('1', 'read', 5), ('2', 'run', 10), ('3', 'cook', 8);");

constexpr const char* kLookup = "SELECT * FROM users WHERE name=?";
constexpr const char* kInsert =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";

// The names of the temporary tables of the connection that serves the next operation.
std::string tempTablesOfNextConnection(Handle& db) {
  // SQLite shows a temporary table only to the connection that created it, so the name tells which
  // pooled connection answered. The result set dies on return and gives the connection back, so a
  // repeated call can meet the same one.
  Result<ResultSet> rows = db.query("SELECT group_concat(name) FROM temp.sqlite_master");
  std::string names;
  const Dest dests[] = {&names};
  if (!rows.ok() || !rows->next() || !rows->scan(dests).ok()) return "error";
  return names;
}

// Goes through prepare and execute anew on each call, and drops the statement on return. A failure
// of either step comes back as the Status, so callers need not tell the two apart.
Status insertOnce(Handle& db, std::int64_t points) {
  Result<PreparedStatement> insert = db.prepare(kInsert);
  if (!insert.ok()) return insert.status();
  const Param params[] = {std::string_view("1"), std::string_view("2"),
                          std::string_view("2023-07-14 09:05:33"), points};
  Result<ExecResult> done = insert->execute(params);
  return done.ok() ? Status{} : done.status();
}

// The count is scanned as text so that a failure can be returned as "error", which can't be
// mistaken for a number such as "0".
std::string historyCount(Handle& db) {
  Result<ResultSet> rows = db.query("SELECT count(*) FROM history");
  std::string count;
  const Dest dests[] = {&count};
  if (!rows.ok() || !rows->next() || !rows->scan(dests).ok()) return "error";
  return count;
}

TEST(Pool, ReusesTheMostRecentlyReturnedConnectionFirst) {
  ScratchDb scratch(kSchema);
  Handle db(makeBackend(scratch.path()));
  // Two connections at once, each marked by a temporary table of its own.
  Result<ResultSet> first = db.query("CREATE TEMP TABLE first (x)");
  // `first` has not been stepped to its end and still holds its connection, so this query has to
  // open another.
  Result<ResultSet> second = db.query("CREATE TEMP TABLE second (x)");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_FALSE(first->next());  // Creates the table, ends, returns its connection.
  EXPECT_FALSE(second->next());
  EXPECT_EQ(db.idleConnections(), 2u);
  // "second" was returned last and is served first. Reading its name puts it back on top, so
  // asking again gives the same answer.
  EXPECT_EQ(tempTablesOfNextConnection(db), "second");
  EXPECT_EQ(tempTablesOfNextConnection(db), "second");

  // Return them the other way round.
  Result<ResultSet> a = db.query("SELECT 1");  // Takes "second".
  Result<ResultSet> b = db.query("SELECT 1");  // Takes "first".
  ASSERT_TRUE(a.ok() && b.ok());
  a->release();
  // Now "first" is the latest returned. A pool that served the longest idle connection would
  // answer "second" in the next check.
  b->release();
  EXPECT_EQ(tempTablesOfNextConnection(db), "first");
  EXPECT_EQ(db.connectionsOpened(), 2u);
}

TEST(Pool, KeepsAtMostTwoIdleAfterABurst) {
  ScratchDb scratch(kSchema);
  Handle db(makeBackend(scratch.path()));
  std::vector<ResultSet> held;
  for (int i = 0; i < 5; ++i) {
    Result<ResultSet> rows = db.query("SELECT * FROM activities");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(rows->next());
    // Moving the set into `held` keeps its connection busy. Left in the loop, it would be
    // destroyed at the end of the round and the next query would reuse that connection, so only
    // one would be opened.
    held.push_back(std::move(rows).value());
  }
  EXPECT_EQ(db.openConnections(), 5u);
  EXPECT_EQ(db.idleConnections(), 0u);
  held.clear();
  EXPECT_EQ(db.openConnections(), 2u);
  EXPECT_EQ(db.idleConnections(), 2u);
  // This is a running total: closing three of the five surplus connections lowers
  // openConnections() to 2 but leaves this at 5.
  EXPECT_EQ(db.connectionsOpened(), 5u);
}

TEST(Pool, PreparedStatementOutlivesTheCloseOfItsConnection) {
  ScratchDb scratch(kSchema);
  Handle db(makeBackend(scratch.path()));
  Result<PreparedStatement> lookup = db.prepare(kLookup);  // Compiled on connection 1.
  ASSERT_TRUE(lookup.ok());
  Result<ResultSet> one = db.query("SELECT 1");  // Connection 1 again.
  Result<ResultSet> two = db.query("SELECT 1");
  Result<ResultSet> three = db.query("SELECT 1");
  ASSERT_TRUE(one.ok() && two.ok() && three.ok());
  // The order matters: these two must fill both idle places before connection 1 comes back. Were
  // `one` released first, its connection would be kept, and the lookup below would not have to be
  // compiled again.
  two->release();
  three->release();
  one->release();  // Two are idle already: connection 1 closes, finalizing the lookup's statement.
  EXPECT_EQ(db.openConnections(), 2u);

  std::string name, password, uid, role;
  const Dest dests[] = {&name, &password, &uid, &role};
  const Param params[] = {std::string_view("alice")};
  EXPECT_TRUE(lookup->queryRow(params, dests).ok());  // Compiled anew on another connection.
  EXPECT_EQ(uid, "1");
  lookup->close();
  // Still the three opened by the overlapping queries: compiling the lookup again used an idle
  // connection and opened none.
  EXPECT_EQ(db.connectionsOpened(), 3u);
}

TEST(Pool, ClosingAStatementWhileItsConnectionIsInUseDefersTheFinalization) {
  ScratchDb scratch(kSchema);
  auto pool = std::make_shared<Pool>(scratch.path());
  Result<Lease> lease = pool->take(Gate::Access::kShared);
  ASSERT_TRUE(lease.ok()) << lease.status().message();
  // A share of its own keeps the connection reachable after the lease is given back, when its kept
  // statements are counted again.
  const std::shared_ptr<Connection> connection = lease->shared();
  Result<sqlite3_stmt*> busy = connection->prepare("SELECT 1", /*keep=*/true);
  Result<sqlite3_stmt*> idle = connection->prepare("SELECT 2", /*keep=*/true);
  ASSERT_TRUE(busy.ok() && idle.ok());
  EXPECT_EQ(connection->keptStatements(), 2u);

  // The lease is still out, so the statement stays among those kept. Giving the lease back does
  // the postponed work, and the count falls from 2 to 1.
  connection->discard(*busy);
  EXPECT_EQ(connection->keptStatements(), 2u);
  lease->giveBack();
  EXPECT_EQ(connection->keptStatements(), 1u);
  connection->discard(*idle);  // Idle: finalized at once.
  EXPECT_EQ(connection->keptStatements(), 0u);
  EXPECT_EQ(pool->idleConnections(), 1u);
}

TEST(Pool, FailedOpenLeavesNoTrace) {
  ScratchDb scratch;
  // SQLite creates a missing database file but not a missing directory, so this open must fail.
  auto pool = std::make_shared<Pool>((scratch.dir() / "missing" / "data.db").string());
  Result<Lease> lease = pool->take(Gate::Access::kShared);
  EXPECT_FALSE(lease.ok());
  EXPECT_EQ(pool->openConnections(), 0u);
  EXPECT_EQ(pool->idleConnections(), 0u);
  // The total counts successful opens only; a failed attempt must not show in it.
  EXPECT_EQ(pool->connectionsOpened(), 0u);
}

// Ways an operator puts another file at the path while tally holds the old one open.
const struct {
  const char* name;
  void (*replace)(const ScratchDb& live, const ScratchDb& copy);
} kReplacements[] = {
    {"a copy renamed over it",
     [](const ScratchDb& live, const ScratchDb& copy) {
       // The rename swaps the file behind the path in one step, while connections opened earlier
       // still refer to the old one.
       ASSERT_EQ(std::rename(copy.path().c_str(), live.path().c_str()), 0);
     }},
    {"deleted, then a copy put in its place",
     [](const ScratchDb& live, const ScratchDb& copy) {
       // The path is empty for a moment, but no operation runs on the handle between the two
       // steps. The removed file lives on for as long as a connection has it open.
       ASSERT_TRUE(std::filesystem::remove(live.path()));
       std::filesystem::copy_file(copy.path(), live.path());
     }},
};

TEST(Pool, RetiresAConnectionWhoseFileWasReplaced) {
  for (const auto& c : kReplacements) {
    ScratchDb live(kSchema);
    ScratchDb copy(kSchema);
    // This row marks the copy: its points value of 9 is not used by the inserts below, and it
    // gives the copy one row where the live file will have two.
    copy.exec("INSERT INTO history VALUES ('9', '9', 'restored', 9)");
    Handle db(makeBackend(live.path()));
    ASSERT_TRUE(insertOnce(db, 1).ok()) << c.name;
    ASSERT_TRUE(insertOnce(db, 2).ok()) << c.name;
    EXPECT_EQ(db.connectionsOpened(), 1u) << c.name << ": an unchanged file keeps its connection";

    // An ASSERT that fails inside the function leaves only that function, and the checks below
    // still run.
    c.replace(live, copy);
    EXPECT_EQ(historyCount(db), "1") << c.name << ": read from the old file";
    EXPECT_TRUE(insertOnce(db, 3).ok()) << c.name;
    // The restored row followed by the new one proves that the insert, too, went to the file now
    // at the path.
    EXPECT_EQ(live.rows("SELECT pointsGained FROM history"), (std::vector<std::string>{"9", "3"}))
        << c.name;
    // The first read after the swap retires the old connection and opens its successor; the insert
    // then reuses that one, so neither count goes beyond 1.
    EXPECT_EQ(db.connectionsRetired(), 1u) << c.name;
    EXPECT_EQ(db.openConnections(), 1u) << c.name;
    EXPECT_EQ(db.idleConnections(), 1u) << c.name;
  }
}

TEST(Pool, RetiresEveryIdleConnectionOfAReplacedFile) {
  ScratchDb live(kSchema);
  ScratchDb copy(kSchema);
  Handle db(makeBackend(live.path()));
  {
    // Both sets are alive at the same time, which forces two connections; the end of the block
    // returns both to the pool.
    Result<ResultSet> a = db.query("SELECT 1");
    Result<ResultSet> b = db.query("SELECT 1");
    ASSERT_TRUE(a.ok() && b.ok());
  }
  ASSERT_EQ(db.idleConnections(), 2u);
  ASSERT_EQ(std::rename(copy.path().c_str(), live.path().c_str()), 0);
  EXPECT_TRUE(insertOnce(db, 3).ok());
  EXPECT_EQ(live.rows("SELECT pointsGained FROM history"), (std::vector<std::string>{"3"}));
  // One insert is enough to retire both: the second idle connection does not wait for its own turn
  // to be found outdated.
  EXPECT_EQ(db.connectionsRetired(), 2u);
  EXPECT_EQ(db.openConnections(), 1u);
}

TEST(Pool, ReopensForWritingOnceAReadOnlyFileIsWritableAgain) {
  ScratchDb scratch(kSchema);
  Handle db(makeBackend(scratch.path()));
  // The mode changes before the first operation. Making the Handle opens no connection, so the
  // first one is opened on a file that can't be written.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0444), 0);
  {
    support::FileModesHonoured asOtherUsers;
    const Status refused = insertOnce(db, 1);  // SQLite opens the file read-only.
    // The low byte of an extended SQLite code is its primary code: 1032, for instance, is 4 * 256
    // + 8, and masking leaves 8, SQLITE_READONLY. The test thus accepts the extended variants too.
    EXPECT_EQ(refused.code() & 0xff, SQLITE_READONLY) << refused.message();
    EXPECT_EQ(historyCount(db), "0");  // Reading goes on on the same connection.
    EXPECT_EQ(db.connectionsRetired(), 0u);

    ASSERT_EQ(::chmod(scratch.path().c_str(), 0644), 0);
    // The idle connection was opened read-only and would refuse this insert as well. It is retired
    // and a second one opened, which gives the totals of 1 and 2 checked at the end.
    const Status stored = insertOnce(db, 2);
    EXPECT_TRUE(stored.ok()) << stored.message();
  }
  EXPECT_EQ(scratch.rows("SELECT pointsGained FROM history"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(db.connectionsRetired(), 1u);
  EXPECT_EQ(db.connectionsOpened(), 2u);
}

// Runs an insert on its own thread while `rows` holds the read lock on another connection:
// the insert waits for it at the pool's gate, up to the busy timeout.
class LockWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<ResultSet> rows = db_.query("SELECT * FROM activities");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(rows->next());  // Mid-table: the read lock is held.
    // Held by the fixture, the set keeps its read lock after SetUp returns, until a test releases
    // it.
    rows_.emplace(std::move(rows).value());
    insert_ = std::async(std::launch::async, [this] {
      Status status = insertOnce(db_, 4);
      // Set only once the insert has returned, whatever its outcome, so that a test can see
      // whether it is still waiting without blocking on the future.
      done_ = true;
      return status;
    });
  }

  Status waitForInsert() {
    // Far beyond the busy timeout: only a hang gets here.
    if (insert_.wait_for(60s) != std::future_status::ready) return Status(1, "insert hung");
    // get() empties the future, so a test can call this only once.
    return insert_.get();
  }

  ScratchDb scratch_{kSchema};
  Handle db_{makeBackend(scratch_.path())};
  std::optional<ResultSet> rows_;
  // A future from std::async waits for its thread when destroyed. Declared after `db_`, it is
  // destroyed before it, so the thread can't outlive the handle it uses.
  std::future<Status> insert_;
  std::atomic<bool> done_ = false;
};

TEST_F(LockWaitTest, InsertWaitsForAnOpenResultSetAndSucceedsWhenItIsReleased) {
  // Long enough for an insert that does not wait to finish, and far below the busy timeout, so the
  // waiting one still has time to succeed.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done_) << "the insert committed while a reader held the file";
  rows_->release();
  const Status status = waitForInsert();
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(historyCount(db_), "1");
  EXPECT_EQ(db_.openConnections(), 2u);
}

// Takes the whole busy timeout, about 5 s.
TEST_F(LockWaitTest, InsertGivesUpWhenTheReaderHoldsOnPastTheBusyTimeout) {
  const Status status = waitForInsert();
  EXPECT_EQ(status.message(), "database is locked");
  EXPECT_EQ(status.code() & 0xff, SQLITE_BUSY);
  // Released only after the insert has given up. The count of 0 then shows that the failed insert
  // left nothing behind and does not complete late.
  rows_->release();
  EXPECT_EQ(historyCount(db_), "0");
  // The connection of the reader and that of the failed insert are both back in the pool.
  EXPECT_EQ(db_.idleConnections(), 2u);
}

// Every way a read ends must leave the gate exactly once: a pass left behind would make the
// insert after it wait the whole busy timeout and fail.
TEST(PoolGate, EveryWayOutOfAReadLetsTheNextWriterThrough) {
  ScratchDb scratch(kSchema);
  Handle db(makeBackend(scratch.path()));
  const struct {
    const char* name;
    void (*read)(Handle& db);
  } cases[] = {
      {"rows run out",
       [](Handle& db) {
         Result<ResultSet> rows = db.query("SELECT * FROM activities");
         // ok() is tested first because a failed query has no result set to step.
         while (rows.ok() && rows->next()) {
         }
       }},
      {"stepping error",
       [](Handle& db) {
         // The argument is the smallest 64-bit integer, -9223372036854775808. Its absolute value
         // is one more than the largest, 9223372036854775807, so SQLite reports an integer
         // overflow instead of a row.
         Result<ResultSet> rows = db.query("SELECT abs(-9223372036854775807 - 1) FROM activities");
         EXPECT_FALSE(rows.ok() && rows->next());
       }},
      {"released twice mid-rows",
       [](Handle& db) {
         Result<ResultSet> rows = db.query("SELECT * FROM activities");
         // One of three rows has been read, so the set is still in the middle of its read when
         // released.
         ASSERT_TRUE(rows.ok() && rows->next());
         rows->release();
         // The second call must do nothing: leaving the gate again would take away a pass that
         // this read no longer holds.
         rows->release();
       }},
      {"destroyed mid-rows",
       [](Handle& db) {
         Result<ResultSet> rows = db.query("SELECT * FROM activities");
         // No release here: the destructor of the set has to leave the gate when the function
         // returns.
         ASSERT_TRUE(rows.ok() && rows->next());
       }},
      {"query fails to compile",
       [](Handle& db) { EXPECT_FALSE(db.query("SELECT * FROM nowhere").ok()); }},
      {"prepare fails", [](Handle& db) { EXPECT_FALSE(db.prepare("SELECT * FROM nowhere").ok()); }},
      {"one-row read finds a row and a no row",
       [](Handle& db) {
         Result<PreparedStatement> lookup = db.prepare(kLookup);
         ASSERT_TRUE(lookup.ok());
         std::string name, password, uid, role;
         const Dest dests[] = {&name, &password, &uid, &role};
         const Param alice[] = {std::string_view("alice")};
         const Param nobody[] = {std::string_view("nobody")};
         EXPECT_TRUE(lookup->queryRow(alice, dests).ok());
         // Finding nothing is a status of its own, and this path must give up its pass just as the
         // one that found a row did.
         EXPECT_TRUE(lookup->queryRow(nobody, dests).isNoRow());
       }},
      {"one-row read with too few fields",
       [](Handle& db) {
         Result<PreparedStatement> lookup = db.prepare(kLookup);
         ASSERT_TRUE(lookup.ok());
         std::string name;
         const Dest dests[] = {&name};
         const Param alice[] = {std::string_view("alice")};
         // The lookup yields four columns for one destination, so the call fails although alice
         // exists, and has to end its read on that error path.
         EXPECT_FALSE(lookup->queryRow(alice, dests).ok());
       }},
      {"execute of a read",
       [](Handle& db) {
         Result<PreparedStatement> read = db.prepare("SELECT count(*) FROM activities");
         ASSERT_TRUE(read.ok());
         // The statement yields a row that nobody fetches, so execute() itself must end the read.
         EXPECT_TRUE(read->execute({}).ok());
       }},
  };
  int inserted = 0;
  for (const auto& c : cases) {
    // The cases share one handle, so a pass left behind by a case meets the insert right after it,
    // and the message names that case.
    c.read(db);
    const Status status = insertOnce(db, inserted);
    EXPECT_TRUE(status.ok()) << c.name << ": " << status.message();
    // Counting successes only keeps the final comparison right even when one of the inserts has
    // failed.
    if (status.ok()) ++inserted;
  }
  EXPECT_EQ(historyCount(db), std::to_string(inserted));
}

// Another process's write lock is met in SQLite's busy handler, not at the gate: the insert
// waits the whole busy timeout, about 5 s, then fails, while reads go on beside that lock.
TEST(PoolForeignLock, InsertWaitsTheBusyTimeoutForAnotherConnectionsWriteLockThenFails) {
  ScratchDb scratch(kSchema);
  Handle db(makeBackend(scratch.path()));
  Result<PreparedStatement> insert = db.prepare(kInsert);
  ASSERT_TRUE(insert.ok()) << insert.status().message();
  sqlite3* other = nullptr;  // A second SQLite handle, as another process would hold it.
  ASSERT_EQ(sqlite3_open(scratch.path().c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, and with no COMMIT the transaction stays open
  // and holds it until further down.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO history (uid) VALUES ('other')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  const Param params[] = {std::string_view("1"), std::string_view("2"),
                          std::string_view("2023-07-14 09:05:33"), std::int64_t{4}};
  const auto start = std::chrono::steady_clock::now();
  Result<ExecResult> done = insert->execute(params);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.status().message(), "database is locked");
  EXPECT_EQ(done.status().code() & 0xff, SQLITE_BUSY);
  // Half a second below the timeout of about 5 s, to allow for how the wait is split into sleeps.
  // An insert that failed at once would be far under it.
  EXPECT_GE(waited, 4500ms);
  // The other handle's row is not committed yet, so the count leaves it out.
  EXPECT_EQ(historyCount(db), "0");  // Reading is not held up by the other's write lock.

  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(insert->execute(params).ok());
  // One row from the other handle's commit and one from the repeated insert; the attempt that
  // timed out added none.
  EXPECT_EQ(historyCount(db), "2");
}

// A writer that first queued behind another one at the gate spends on SQLite's own wait only
// what is left of the busy timeout: each operation stays within the one bound.
TEST(PoolForeignLock, WaitAtTheGateCountsAgainstTheBusyTimeout) {
  ScratchDb scratch(kSchema);
  Handle db(makeBackend(scratch.path()));
  Result<PreparedStatement> first = db.prepare(kInsert);
  Result<PreparedStatement> second = db.prepare(kInsert);
  ASSERT_TRUE(first.ok() && second.ok());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(scratch.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO history (uid) VALUES ('other')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  const Param params[] = {std::string_view("1"), std::string_view("2"), std::string_view("t"),
                          std::int64_t{4}};
  std::thread ahead([&] { EXPECT_FALSE(first->execute(params).ok()); });
  std::this_thread::sleep_for(500ms);  // `ahead` now holds the gate, waiting in SQLite.
  // Timing starts when `second` comes to the gate, about 0.5 s after `ahead` began its own 5 s.
  // `ahead` gives up some 4.5 s from now, which leaves `second` about 0.5 s for SQLite.
  const auto start = std::chrono::steady_clock::now();
  Result<ExecResult> done = second->execute(params);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the ASSERT below, which returns from the test on failure: destroying a thread
  // that is still joinable ends the whole program.
  ahead.join();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.status().message(), "database is locked");
  // About 4.5 s at the gate and what is left in SQLite; the two bounds added would be 9.5 s.
  EXPECT_GE(waited, 4000ms);
  // Lies between the 5 s of one shared bound and the 9.5 s of two added ones, so a fresh full wait
  // after the gate would break it.
  EXPECT_LT(waited, 7500ms);

  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(second->execute(params).ok());  // The connection's full wait is back.
}

TEST(PoolConcurrency, ManyThreadsShareOneHandle) {
  ScratchDb scratch(kSchema);
  Handle db(makeBackend(scratch.path()));
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures = 0;
  std::mutex firstFailureMutex;
  std::string firstFailure;
  // The atomic increment lets exactly one thread see 0 and write the text. The main thread reads
  // it without the mutex, but only after joining the threads.
  auto fail = [&](const std::string& what) {
    if (failures++ == 0) {
      std::lock_guard lock(firstFailureMutex);
      firstFailure = what;
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        {
          // The enclosing block destroys the prepared lookup before the insert starts, so each
          // round's steps follow one another without overlap.
          Result<PreparedStatement> lookup = db.prepare(kLookup);
          if (!lookup.ok()) {
            fail("prepare: " + lookup.status().message());
            continue;
          }
          std::string name, password, uid, role;
          const Dest dests[] = {&name, &password, &uid, &role};
          const Param params[] = {std::string_view("alice")};
          const Status status = lookup->queryRow(params, dests);
          if (!status.ok() || password != "wonderland") fail("lookup: " + status.message());
        }
        // With fewer than 1000 rounds, the values of different threads can't coincide: thread 7 in
        // round 39 stores 7039.
        if (Status status = insertOnce(db, t * 1000 + round); !status.ok()) {
          fail("insert: " + status.message());
        }
        Result<ResultSet> rows = db.query("SELECT * FROM activities");
        if (!rows.ok()) {
          fail("query: " + rows.status().message());
          continue;
        }
        std::string tid, name;
        std::int64_t points = 0;
        const Dest dests[] = {&tid, &name, &points};
        int count = 0;
        while (rows->next()) count += rows->scan(dests).ok() ? 1 : 0;
        // The schema holds three activities. A failed scan lowers the count and a failed step sets
        // err(), so either one is reported.
        if (count != 3 || !rows->err().ok()) fail("steps: " + rows->err().message());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures, 0) << firstFailure;
  // 8 threads of 40 rounds each make 320 rows.
  EXPECT_EQ(historyCount(db), std::to_string(kThreads * kRounds));
  EXPECT_LE(db.openConnections(), 2u);
  // With the threads gone, open and idle must agree: a difference would be a connection that was
  // taken and not returned.
  EXPECT_EQ(db.idleConnections(), db.openConnections());
}

}  // namespace
}  // namespace store::sqlite
