// tests/store/workers_test.cc
#include "store/workers.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/handle.h"
#include "support/eventually.h"
#include "support/scratch_db.h"

namespace store {
namespace {

using support::eventually;
using support::ScratchDb;
using namespace std::chrono_literals;

const std::string kSchema = support::tallySchema(R"sql(
  INSERT INTO users VALUES ('alice', 'wonderland', '1', 'admin'), ('bob', 'builder', '2', 'user');
  INSERT INTO activities VALUES ('1', 'read', 5), ('2', 'run', 10), ('3', 'cook', 8);
)sql");

constexpr const char* kInsert =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";

// `readers` readers and no spares, batches of up to `maxBatch` however long their reads run.
Workers::Options options(std::size_t readers, std::size_t maxBatch) {
  Workers::Options options;
  options.readers = readers;
  options.maxBatch = maxBatch;
  options.batchTime = std::chrono::minutes(1);
  return options;
}

// Far beyond any wait here: reaching it means a hang.
constexpr auto kLong = 60s;

// The first column of the first row of `sql`, as text, or "error: " and the message.
std::string firstText(Handle& db, std::string_view sql) {
  Result<ResultSet> rows = db.query(sql);
  if (!rows.ok()) return "error: " + rows.status().message();
  std::string text;
  const Dest dests[] = {&text};
  if (!rows->next()) return rows->err().ok() ? "no row" : "error: " + rows->err().message();
  const Status status = rows->scan(dests);
  return status.ok() ? text : "error: " + status.message();
}

Status insertOnce(Handle& db) {
  Result<PreparedStatement> insert = db.prepare(kInsert);
  if (!insert.ok()) return insert.status();
  const Param params[] = {std::string_view("1"), std::string_view("2"), std::string_view("t"),
                          std::int64_t{4}};
  Result<ExecResult> done = insert->execute(params);
  return done.ok() ? Status{} : done.status();
}

// Runs `work` as a job of `kind` and gives a future for what it returns, set once the job
// has been handed back.
template <class F>
auto submit(Workers& workers, Job::Kind kind, F work,
            Pool::Clock::time_point arrived = Pool::Clock::now()) {
  using T = decltype(work());
  auto result = std::make_shared<T>();
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> future = done->get_future();
  Job job;
  job.kind = kind;
  job.arrived = arrived;
  job.work = [result, work] { *result = work(); };
  job.finished = [result, done] { done->set_value(std::move(*result)); };
  workers.submit(std::move(job));
  return future;
}

// A job that holds its worker (a reader, or the writer) until released, so that what is
// submitted meanwhile waits in the queue and forms the next batch.
class Blocker {
 public:
  explicit Blocker(Workers& workers, Job::Kind kind = Job::Kind::kRead) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    Job job;
    job.kind = kind;
    job.work = [started = std::make_shared<std::promise<void>>(std::move(started)),
                released = release_.get_future().share()] {
      started->set_value();
      released.wait();
    };
    workers.submit(std::move(job));
    running.wait();
  }
  ~Blocker() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

TEST(Workers, NeverOpenMoreConnectionsThanWorkersAndKeepTwoIdleAfterABurst) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  Workers workers(db, options(3, 4));
  std::mutex mu;
  std::size_t mostOpen = 0;
  for (int burst = 0; burst < 3; ++burst) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 48; ++i) {
      const Job::Kind kind = i % 8 == 0 ? Job::Kind::kWrite : Job::Kind::kRead;
      answers.push_back(submit(workers, kind, [&db, &mu, &mostOpen, kind] {
        std::string answer = kind == Job::Kind::kWrite
                                 ? insertOnce(db).message()
                                 : firstText(db, "SELECT count(*) FROM activities");
        std::lock_guard lock(mu);
        mostOpen = std::max(mostOpen, db.openConnections());
        return answer;
      }));
    }
    for (int i = 0; i < 48; ++i) {
      ASSERT_EQ(answers[i].wait_for(kLong), std::future_status::ready);
      EXPECT_EQ(answers[i].get(), i % 8 == 0 ? "" : "3") << "job " << i;
    }
    // Each reader keeps its connection through the moment it watches for more reads.
    EXPECT_TRUE(eventually([&] { return db.openConnections() <= Pool::kMaxIdle; }))
        << db.openConnections() << " open after burst " << burst;
    EXPECT_TRUE(eventually([&] { return db.idleConnections() == db.openConnections(); }));
  }
  EXPECT_LE(mostOpen, 4u);  // Three readers and the writer.
  EXPECT_EQ(firstText(db, "SELECT count(*) FROM history"), "18");
}

TEST(Workers, ReadersWithMoreReadsWaitingRunThemOnTheConnectionTheyHave) {
  // Three readers end each batch together while reads still wait: each batch's connection,
  // returned at once, would find two idle already, be closed, and be opened again for the next.
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  constexpr std::ptrdiff_t kReaders = 3;
  constexpr int kRounds = 8;
  // The first batches wait until every read is queued: each reader then finds one waiting
  // at the end of each batch, until all have run out together.
  std::latch queued(1);
  std::barrier together(kReaders);
  Workers::Options settings = options(kReaders, 1);
  settings.beforeReads = [&queued] { queued.wait(); };
  settings.afterReads = [&together] { together.arrive_and_wait(); };
  Workers workers(db, settings);
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kReaders * kRounds; ++i)
    answers.push_back(submit(workers, Job::Kind::kRead,
                             [&db] { return firstText(db, "SELECT count(*) FROM activities"); }));
  queued.count_down();
  for (std::future<std::string>& answer : answers) {
    ASSERT_EQ(answer.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(answer.get(), "3");
  }
  EXPECT_EQ(db.connectionsOpened(), static_cast<std::uint64_t>(kReaders));
  // Once the reads run dry the connections go back, and no more than two stay.
  EXPECT_TRUE(eventually([&] { return db.openConnections() <= Pool::kMaxIdle; }))
      << db.openConnections();
  EXPECT_TRUE(eventually([&] { return db.idleConnections() == db.openConnections(); }));
}

TEST(Workers, ReadBehindAWriteWaitingOnAnotherProcesssWriteLockIsServedAtOnce) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  Workers workers(db, {});
  sqlite3* other = nullptr;  // A second SQLite handle, as another process would hold it.
  ASSERT_EQ(sqlite3_open(scratch.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO history (uid) VALUES ('other')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  std::future<Status> write = submit(workers, Job::Kind::kWrite, [&db] { return insertOnce(db); });
  std::this_thread::sleep_for(200ms);  // The write now waits in SQLite for the other's lock.
  const auto start = std::chrono::steady_clock::now();
  std::future<std::string> read = submit(
      workers, Job::Kind::kRead, [&db] { return firstText(db, "SELECT count(*) FROM users"); });
  ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(read.get(), "2");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(write.wait_for(0s), std::future_status::timeout) << "the write gave up early";

  // Once the other process commits, the waiting write goes through within its bound.
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_EQ(write.wait_for(kLong), std::future_status::ready);
  const Status status = write.get();
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(firstText(db, "SELECT count(*) FROM history"), "2");
}

// A batch takes its connection from the pool, so the workers' connections are checked for a
// replaced file between batches as any other caller's are.
TEST(Workers, BatchAfterTheFileWasReplacedServesTheNewFile) {
  ScratchDb live(kSchema);
  ScratchDb copy(kSchema);
  copy.exec("INSERT INTO history VALUES ('9', '9', 'restored', 9), ('9', '8', 'restored', 9)");
  Handle db(live.path());
  Workers workers(db, options(1, 16));
  auto count = [&db] { return firstText(db, "SELECT count(*) FROM history"); };
  std::future<Status> before = submit(workers, Job::Kind::kWrite, [&db] { return insertOnce(db); });
  ASSERT_EQ(before.wait_for(kLong), std::future_status::ready);
  ASSERT_TRUE(before.get().ok());
  std::future<std::string> old = submit(workers, Job::Kind::kRead, count);
  ASSERT_EQ(old.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(old.get(), "1");

  ASSERT_EQ(std::rename(copy.path().c_str(), live.path().c_str()), 0);
  std::future<std::string> read = submit(workers, Job::Kind::kRead, count);
  ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(read.get(), "2") << "read from the old file";
  std::future<Status> write = submit(workers, Job::Kind::kWrite, [&db] { return insertOnce(db); });
  ASSERT_EQ(write.wait_for(kLong), std::future_status::ready);
  const Status stored = write.get();
  EXPECT_TRUE(stored.ok()) << stored.message();
  EXPECT_EQ(live.rows("SELECT pointsGained FROM history"),
            (std::vector<std::string>{"9", "9", "4"}));
  EXPECT_GE(db.connectionsRetired(), 1u);
}

// Hand-backs that note what they are given, one delivery at a time.
class Recorder final : public HandBack {
 public:
  void deliver(std::vector<std::function<void()>> finished) override {
    std::lock_guard lock(mu_);
    sizes_.push_back(finished.size());
    for (auto& f : finished) f();
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::size_t> sizes_;
};

TEST(Workers, EachRequestOfABatchKeepsItsOwnResultAndError) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  Workers workers(db, options(1, 16));
  Recorder loopA, loopB;
  const struct {
    const char* sql;
    const char* answer;
    Recorder* to;
  } cases[] = {
      {"SELECT count(*) FROM users", "2", &loopA},
      {"SELECT * FROM nowhere", "error: no such table: nowhere", &loopB},
      {"SELECT name FROM users WHERE uid = '2'", "bob", &loopA},
      {"SELECT abs(-9223372036854775807 - 1)", "error: integer overflow", &loopB},
      {"SELECT name FROM users WHERE uid = '9'", "no row", &loopA},
      {"SELECT max(points) FROM activities", "10", &loopA},
  };
  std::mutex mu;
  std::vector<std::string> answers(std::size(cases));
  std::vector<std::string> order;
  {
    Blocker blocker(workers);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      Job job;
      job.work = [&, i] { answers[i] = firstText(db, cases[i].sql); };
      job.finished = [&, i] {
        std::lock_guard lock(mu);
        order.push_back(cases[i].answer);
      };
      job.handBack = cases[i].to;
      workers.submit(std::move(job));
    }
  }
  const auto waitUntil = Pool::Clock::now() + kLong;
  while (Pool::Clock::now() < waitUntil) {
    {
      std::lock_guard lock(mu);
      if (order.size() == std::size(cases)) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // The batch's read transaction is over: a write goes through.
  std::future<Status> write = submit(workers, Job::Kind::kWrite, [&db] { return insertOnce(db); });
  ASSERT_EQ(write.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(write.get().ok());

  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(answers[i], cases[i].answer) << cases[i].sql;
  EXPECT_EQ(workers.figures().largestBatch, std::size(cases));
  // One delivery per hand-back for the batch, each in the order of arrival.
  EXPECT_EQ(loopA.sizes(), std::vector<std::size_t>{4});
  EXPECT_EQ(loopB.sizes(), std::vector<std::size_t>{2});
  const std::vector<std::string> expected = {
      "2", "bob", "no row", "10", "error: no such table: nowhere", "error: integer overflow"};
  EXPECT_EQ(order, expected);
}

// The hooks frame each read batch on its reader, and the answers go back only after it ends;
// the writer's batches run without them.
TEST(Workers, ReadBatchHooksRunAroundItsReadsBeforeItsAnswersGoBack) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  std::mutex mu;
  std::vector<std::string> events;
  const auto note = [&](std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  };
  Workers::Options settings = options(1, 16);
  settings.beforeReads = [&] { note("before"); };
  settings.afterReads = [&] { note("after"); };
  Workers workers(db, settings);
  std::vector<std::future<int>> answers;
  {
    Blocker blocker(workers);
    for (int i = 0; i < 3; ++i)
      answers.push_back(submit(workers, Job::Kind::kRead, [&, i] {
        note("read " + std::to_string(i));
        return i;
      }));
  }
  for (std::future<int>& answer : answers)
    ASSERT_EQ(answer.wait_for(kLong), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events.back(), "after");
  }
  std::future<Status> write = submit(workers, Job::Kind::kWrite, [&] {
    note("write");
    return insertOnce(db);
  });
  ASSERT_EQ(write.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(write.get().ok());
  std::lock_guard lock(mu);
  const std::vector<std::string> expected = {"before", "after",  "before", "read 0",
                                             "read 1", "read 2", "after",  "write"};
  EXPECT_EQ(events, expected);
}

// Reads that back up bring in the spare readers, which then run beside the reader.
TEST(Workers, SpareReadersJoinInOnlyWhileReadsBackUp) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  Workers workers(
      db,
      {.readers = 1, .maxBatch = 1, .spareReaders = 2, .backlog = std::chrono::milliseconds(5)});
  // Short reads one after another never wait long: the spares stay out.
  for (int i = 0; i < 20; ++i) {
    std::future<std::string> read = submit(
        workers, Job::Kind::kRead, [&db] { return firstText(db, "SELECT count(*) FROM users"); });
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(read.get(), "2");
  }
  EXPECT_EQ(workers.figures().spareBatches, 0u);

  std::mutex mu;
  int running = 0;
  int mostAtOnce = 0;
  std::vector<std::future<std::string>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(submit(workers, Job::Kind::kRead, [&] {
      {
        std::lock_guard lock(mu);
        mostAtOnce = std::max(mostAtOnce, ++running);
      }
      std::this_thread::sleep_for(20ms);
      std::string answer = firstText(db, "SELECT count(*) FROM activities");
      std::lock_guard lock(mu);
      --running;
      return answer;
    }));
  }
  for (auto& answer : slow) {
    ASSERT_EQ(answer.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(answer.get(), "3");
  }
  EXPECT_GT(workers.figures().spareBatches, 0u);
  EXPECT_GE(mostAtOnce, 2);
  EXPECT_LE(mostAtOnce, 3);
}

// Short reads held up behind a reader that the machine keeps off its core are waiting for
// that core, not for more readers: the spares stay out however long they wait.
TEST(Workers, ShortReadsHeldUpBringInNoSpares) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  std::atomic<bool> holdNext{false};
  // Short: under a quarter of a batch's time, which is long here so that reads under a
  // sanitizer stay short too.
  Workers::Options settings = {.readers = 1,
                               .maxBatch = 1,
                               .spareReaders = 2,
                               .backlog = std::chrono::milliseconds(5),
                               .batchTime = std::chrono::minutes(1)};
  settings.beforeReads = [&holdNext] {
    if (holdNext.exchange(false)) std::this_thread::sleep_for(50ms);
  };
  Workers workers(db, settings);
  auto shortRead = [&db] { return firstText(db, "SELECT count(*) FROM users"); };
  for (int i = 0; i < 5; ++i) {  // The reads' time is known to be short.
    std::future<std::string> read = submit(workers, Job::Kind::kRead, shortRead);
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
  }
  holdNext = true;
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < 20; ++i) reads.push_back(submit(workers, Job::Kind::kRead, shortRead));
  for (auto& read : reads) {
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(read.get(), "2");
  }
  EXPECT_EQ(workers.figures().sparesStarted, 0u);
  EXPECT_EQ(workers.figures().spareBatches, 0u);
}

// A spare's thread ends once it has idled, and the next backlog starts one again in the
// slot it left; reads go on being served meanwhile.
TEST(Workers, SpareReaderThatEndedWhenIdleIsStartedAgainForTheNextBacklog) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  Workers workers(db, {.readers = 1,
                       .maxBatch = 1,
                       .spareReaders = 1,
                       .backlog = std::chrono::milliseconds(5),
                       .spareIdle = std::chrono::milliseconds(30)});
  for (std::uint64_t round = 1; round <= 3; ++round) {
    const std::uint64_t spareBatches = workers.figures().spareBatches;
    std::vector<std::future<std::string>> slow;
    for (int i = 0; i < 8; ++i) {
      slow.push_back(submit(workers, Job::Kind::kRead, [&db] {
        std::this_thread::sleep_for(15ms);
        return firstText(db, "SELECT count(*) FROM activities");
      }));
    }
    for (auto& answer : slow) {
      ASSERT_EQ(answer.wait_for(kLong), std::future_status::ready);
      EXPECT_EQ(answer.get(), "3");
    }
    EXPECT_GT(workers.figures().spareBatches, spareBatches) << "round " << round;
    EXPECT_GE(workers.figures().sparesStarted, round);
    const auto until = std::chrono::steady_clock::now() + kLong;
    Workers::Figures figures = workers.figures();
    while (figures.sparesEnded < figures.sparesStarted &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      figures = workers.figures();
    }
    ASSERT_EQ(figures.sparesEnded, figures.sparesStarted);
    std::future<std::string> read = submit(
        workers, Job::Kind::kRead, [&db] { return firstText(db, "SELECT count(*) FROM users"); });
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(read.get(), "2");
  }
}

TEST(Workers, LongReadsWaitingTogetherSpreadOverTheReaders) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  Workers workers(db, {.readers = 3, .maxBatch = 16, .batchTime = 2ms});
  std::mutex mu;
  std::map<std::thread::id, int> ranBy;
  std::vector<std::future<std::string>> reads;
  {
    // With one reader held, the long reads queue up behind the two others.
    Blocker held(workers);
    for (int i = 0; i < 6; ++i) {
      reads.push_back(submit(workers, Job::Kind::kRead, [&] {
        std::this_thread::sleep_for(15ms);
        std::lock_guard lock(mu);
        ++ranBy[std::this_thread::get_id()];
        return firstText(db, "SELECT count(*) FROM activities");
      }));
    }
  }
  for (auto& read : reads) {
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(read.get(), "3");
  }
  // One batch of all six would run them one after another on one reader.
  std::lock_guard lock(mu);
  for (const auto& [thread, ran] : ranBy) EXPECT_LE(ran, 3);
}

TEST(Workers, RequestWhoseBoundRunsOutInTheQueueFailsAsALockWaitWould) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  Workers workers(db, options(1, 16));
  // Arrived 4.8 s ago, then queued behind a read that takes 400 ms.
  const auto arrived = Pool::Clock::now() - 4800ms;
  std::future<Status> read;
  std::future<Status> write;
  std::future<std::string> fresh;
  {
    Blocker blocker(workers);
    read = submit(
        workers, Job::Kind::kRead,
        [&db] {
          Result<ResultSet> rows = db.query("SELECT 1");
          return rows.ok() ? Status{} : rows.status();
        },
        arrived);
    fresh = submit(workers, Job::Kind::kRead, [&db] { return firstText(db, "SELECT 7"); });
    write = submit(
        workers, Job::Kind::kWrite, [&db] { return insertOnce(db); }, Pool::Clock::now() - 5001ms);
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
  const Status status = read.get();
  EXPECT_EQ(status.message(), "database is locked");
  EXPECT_EQ(status.code(), SQLITE_BUSY);
  ASSERT_EQ(write.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(write.get().message(), "database is locked");
  EXPECT_EQ(fresh.get(), "7");  // Its batch mate is served as usual.
  EXPECT_EQ(workers.figures().expired, 2u);
  EXPECT_EQ(firstText(db, "SELECT count(*) FROM history"), "0");
}

// What a read job saw of its store calls: "ok", a row's first column, or the error text.
struct LockedRead {
  std::string query, step, prepare, lookup;
};

LockedRead readEachWay(Handle& db) {
  LockedRead seen;
  Result<ResultSet> rows = db.query("SELECT * FROM activities");
  seen.query = rows.ok() ? "ok" : rows.status().message();
  if (rows.ok()) {
    std::string tid;
    std::string name;
    std::int64_t points = 0;
    const Dest dests[] = {&tid, &name, &points};
    if (!rows->next())
      seen.step = rows->err().ok() ? "no row" : rows->err().message();
    else
      seen.step = rows->scan(dests).ok() ? tid : "scan failed";
  }
  Result<PreparedStatement> lookup = db.prepare("SELECT * FROM users WHERE name=?");
  seen.prepare = lookup.ok() ? "ok" : lookup.status().message();
  if (lookup.ok()) {
    const Param params[] = {std::string_view("alice")};
    std::string fields[4];
    const Dest dests[] = {&fields[0], &fields[1], &fields[2], &fields[3]};
    const Status read = lookup->queryRow(params, dests);
    seen.lookup = read.ok() ? fields[0] : read.message();
  }
  return seen;
}

// Another program holds the file's lock past the bound of a read that had its turn: the read
// meets each store call as it would alone once SQLite's wait has run out. Compiling on a
// connection that has read the schema needs no lock of the file and succeeds; reading the
// file fails. A batch mate with time left waits on and is served once the lock goes.
TEST(Workers, ReadWhoseBatchMeetsAnotherProgramsLockUntilItsBoundFailsAsAloneWould) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  Workers workers(db, options(1, 16));
  std::future<LockedRead> warm =
      submit(workers, Job::Kind::kRead, [&db] { return readEachWay(db); });
  ASSERT_EQ(warm.wait_for(kLong), std::future_status::ready);
  ASSERT_EQ(warm.get().lookup, "alice");

  sqlite3* other = nullptr;  // A second SQLite handle, as another process would hold it.
  ASSERT_EQ(sqlite3_open(scratch.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Its bound runs out 300 ms from now, well before the lock is released.
  const auto arrived = Pool::Clock::now() - Connection::kBusyTimeout + 300ms;
  std::future<LockedRead> locked = submit(
      workers, Job::Kind::kRead, [&db] { return readEachWay(db); }, arrived);
  std::future<LockedRead> mate =
      submit(workers, Job::Kind::kRead, [&db] { return readEachWay(db); });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  ASSERT_EQ(locked.wait_for(kLong), std::future_status::ready);
  const LockedRead seen = locked.get();
  EXPECT_EQ(seen.query, "ok");
  EXPECT_EQ(seen.step, "database is locked");
  EXPECT_EQ(seen.prepare, "ok");
  EXPECT_EQ(seen.lookup, "database is locked");
  ASSERT_EQ(mate.wait_for(kLong), std::future_status::ready);
  const LockedRead served = mate.get();
  EXPECT_EQ(served.step, "1");
  EXPECT_EQ(served.lookup, "alice");
  EXPECT_EQ(workers.figures().expired, 0u) << "answered as if it had waited in the queue";
}

// What a completion's job saw: its execute's outcome, then, for a row that waited for its
// batch's commit, that commit's outcome with the rows another connection saw at that moment.
struct Completion {
  std::string executed;   // "ok" or the error text.
  std::string committed;  // "ok", the commit's error text, or "" when no row waited.
  std::string rowsSeenWhenSettled;
};

std::future<std::shared_ptr<Completion>> submitCompletion(
    Workers& workers, Handle& db, const ScratchDb& scratch, const std::string& uid,
    std::int64_t points, Pool::Clock::time_point arrived = Pool::Clock::now()) {
  return submit(
      workers, Job::Kind::kWrite,
      [&db, &scratch, uid, points] {
        // Settled after the work has returned, before the job is handed back.
        auto seen = std::make_shared<Completion>();
        Result<PreparedStatement> insert = db.prepare(kInsert);
        if (!insert.ok()) {
          seen->executed = insert.status().message();
          return seen;
        }
        const Param params[] = {std::string_view(uid), std::string_view("2"), std::string_view("t"),
                                points};
        Result<ExecResult> done = insert->execute(params);
        seen->executed = done.ok() ? "ok" : done.status().message();
        if (done.ok() && !done->committed) {
          db.whenCommitted([seen, &scratch](const Status& committed) {
            seen->committed = committed.ok() ? "ok" : committed.message();
            seen->rowsSeenWhenSettled = scratch.rows("SELECT count(*) FROM history").at(0);
          });
        }
        return seen;
      },
      arrived);
}

// A client whose read waited through a commit sends its next read as soon as it has the
// answer. That one must not meet the writer holding readers off for the next commit again,
// or each client gets one read per commit while completions stream in.
TEST(WriteBatch, ReadsUnderWayAsACommitEndsRunBeforeTheNextCommitHoldsReadersOff) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  Workers workers(db, options(1, 16));
  auto rows = [&db] { return firstText(db, "SELECT count(*) FROM history"); };
  std::future<std::shared_ptr<Completion>> first;
  std::future<std::shared_ptr<Completion>> second;
  std::future<std::string> read;
  std::future<std::string> nextRead;
  {
    // The reader's batch holds the readers' gate: the first commit waits for it.
    Blocker blocker(workers);
    first = submitCompletion(workers, db, scratch, "a", 1);
    std::this_thread::sleep_for(100ms);  // The writer now waits to hold readers off.
    second = submitCompletion(workers, db, scratch, "b", 1);
    read = submit(workers, Job::Kind::kRead, [&] {
      nextRead = submit(workers, Job::Kind::kRead, rows);
      // Long enough for the writer to have taken the second completion, had it not waited.
      std::this_thread::sleep_for(10ms);
      return rows();
    });
  }
  ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(read.get(), "1");
  ASSERT_EQ(nextRead.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(nextRead.get(), "1") << "the next read waited for the next commit";
  for (auto* completion : {&first, &second}) {
    ASSERT_EQ(completion->wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(completion->get()->committed, "ok");
  }
  EXPECT_EQ(rows(), "2");
}

// Reads that a batch gives back to the queue were counted off twice, once by the batch that
// gave them back and once by the one that ran them: the writer then saw reads under way for
// ever and sat out a whole readers' turn after every commit, with no reader anywhere.
TEST(WriteBatch, ReadsGivenBackToTheQueueDoNotKeepTheWriterWaitingOnceAnswered) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  // The batch's time is long beside the quick read, even on a loaded machine: a quick read
  // that took as long as the batch's time would make the next batch take only one read.
  Workers workers(db, {.readers = 1, .maxBatch = 16, .batchTime = 20ms});
  std::vector<std::future<std::string>> reads;
  // A quick read queues four slow ones, which the next batch takes together; each runs past
  // the batch's time, so that the batch gives the others back.
  std::future<int> first = submit(workers, Job::Kind::kRead, [&] {
    for (int i = 0; i < 4; ++i) {
      reads.push_back(submit(workers, Job::Kind::kRead, [&db] {
        std::this_thread::sleep_for(50ms);
        return firstText(db, "SELECT count(*) FROM users");
      }));
    }
    return 0;
  });
  ASSERT_EQ(first.wait_for(kLong), std::future_status::ready);
  for (auto& read : reads) {
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(read.get(), "2");
  }
  ASSERT_GT(workers.figures().requeued, 0u);

  // The writer takes the second only once its turn after the first is over.
  for (const char* uid : {"a", "b"}) {
    auto completion = submitCompletion(workers, db, scratch, uid, 1);
    ASSERT_EQ(completion.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(completion.get()->committed, "ok");
  }
  EXPECT_EQ(workers.figures().turnsWaited, 0u) << "the writer waited for reads that had run";
}

TEST(WriteBatch, EachRowOfABatchStandsOrFallsAloneAndAllAreAnsweredAfterOneCommit) {
  ScratchDb scratch(kSchema);
  scratch.exec(
      "DROP TABLE history; CREATE TABLE history (uid TEXT UNIQUE, taskid TEXT, time TEXT, "
      "pointsGained INTEGER CHECK (pointsGained >= 0))");
  Handle db(scratch.path());
  Workers workers(db, options(1, 16));
  const struct {
    const char* uid;
    std::int64_t points;
    std::chrono::milliseconds arrivedAgo;
    const char* executed;
    const char* committed;
  } cases[] = {
      {"a", 5, 0ms, "ok", "ok"},
      {"b", -1, 0ms, "CHECK constraint failed: pointsGained >= 0", ""},
      {"a", 7, 0ms, "UNIQUE constraint failed: history.uid", ""},
      {"c", 3, 4800ms, "database is locked", ""},  // Its bound runs out in the queue.
      {"d", 9, 0ms, "ok", "ok"},
  };
  std::vector<std::future<std::shared_ptr<Completion>>> completions;
  {
    Blocker blocker(workers, Job::Kind::kWrite);
    for (const auto& c : cases)
      completions.push_back(submitCompletion(workers, db, scratch, c.uid, c.points,
                                             Pool::Clock::now() - c.arrivedAgo));
    std::this_thread::sleep_for(400ms);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(completions[i].wait_for(kLong), std::future_status::ready);
    const Completion seen = *completions[i].get();
    EXPECT_EQ(seen.executed, cases[i].executed) << "case " << i;
    EXPECT_EQ(seen.committed, cases[i].committed) << "case " << i;
    // Settled only once the commit had returned: both rows were there to see.
    if (seen.committed == "ok") {
      EXPECT_EQ(seen.rowsSeenWhenSettled, "2") << "case " << i;
    }
  }
  EXPECT_EQ(scratch.rows("SELECT uid || ':' || pointsGained FROM history ORDER BY uid"),
            (std::vector<std::string>{"a:5", "d:9"}));
  const Workers::Figures figures = workers.figures();
  EXPECT_EQ(figures.largestWriteBatch, std::size(cases));
  EXPECT_EQ(figures.rowsCommitted, 2u);
}

TEST(WriteBatch, CommitThatFailsAnswersEveryRowOfItsBatchAndStoresNone) {
  ScratchDb scratch(kSchema);
  Handle db(scratch.path());
  Workers workers(db, options(1, 16));
  // Another process's read transaction keeps its read lock, which the commit's exclusive lock
  // must wait for; the rows' bounds run out first.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(scratch.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM history", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto arrived = Pool::Clock::now() - 4600ms;
  std::vector<std::future<std::shared_ptr<Completion>>> completions;
  {
    Blocker blocker(workers, Job::Kind::kWrite);
    for (const char* uid : {"a", "b", "c"})
      completions.push_back(submitCompletion(workers, db, scratch, uid, 1, arrived));
  }
  for (auto& completion : completions) {
    ASSERT_EQ(completion.wait_for(kLong), std::future_status::ready);
    const Completion seen = *completion.get();
    EXPECT_EQ(seen.executed, "ok");  // In the batch's transaction, not yet stored.
    EXPECT_EQ(seen.committed, "database is locked");
  }
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(firstText(db, "SELECT count(*) FROM history"), "0");
  EXPECT_EQ(workers.figures().rowsCommitted, 0u);

  // The writer goes on: the next completion is stored.
  auto next = submitCompletion(workers, db, scratch, "d", 1);
  ASSERT_EQ(next.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(next.get()->committed, "ok");
  EXPECT_EQ(firstText(db, "SELECT count(*) FROM history"), "1");
}

}  // namespace
}  // namespace store
