// tests/store/workers_test.cc
#include "store/workers.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/spin_wait.h"
#include "base/thread_annotations.h"
#include "store/blocker.h"
#include "store/handle.h"
#include "store/sqlite/backend.h"
#include "store/sqlite/pool.h"
#include "support/eventually.h"
#include "support/scratch_db.h"

namespace store {
namespace {

using sqlite::Connection;
using sqlite::Pool;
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

// Time that moves only when a test moves it, so that a scheduling rule meets exactly the
// times the test gives it: a read that "takes" 20 ms advances the clock by 20 ms. Timed waits
// end once it has passed their deadline.
class ManualClock final : public Workers::Clock {
 public:
  Pool::Clock::time_point now() const override {
    return start_ + std::chrono::nanoseconds(offset_.load());
  }
  void advance(Pool::Clock::duration by) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
  }
  bool waitUntil(base::MutexLock& lock, std::condition_variable& wake,
                 Pool::Clock::time_point deadline,
                 const std::function<bool()>& done) const override {
    // Woken by the workers' own notifications, and every millisecond to look at the time,
    // which moves without one.
    while (!done()) {
      if (now() >= deadline) return false;
      lock.waitUntil(wake, Pool::Clock::now() + 1ms, done);
    }
    return true;
  }

 private:
  const Pool::Clock::time_point start_ = Pool::Clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// `settings` on `clock`, with no watches, which would otherwise spin until a test moves it.
Workers::Options onClock(Workers::Options settings, const ManualClock& clock) {
  settings.clock = &clock;
  settings.readsWatch = 0us;
  settings.writesWatch = 0us;
  return settings;
}

// What each read batch ran, by the labels its reads note, batches in the order they began.
class BatchLog {
 public:
  void attach(Workers::Options& settings) {
    settings.beforeReads = [this] {
      std::lock_guard lock(mu_);
      open_[std::this_thread::get_id()] = batches_.size();
      batches_.emplace_back();
    };
  }
  void note(std::string label) {
    std::lock_guard lock(mu_);
    batches_.at(open_.at(std::this_thread::get_id())).push_back(std::move(label));
  }
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::map<std::thread::id, std::size_t> open_;
  std::vector<std::vector<std::string>> batches_;
};

// Long reads that note how many run at once; each but the first to start waits until two have
// run at the same time, so that a rule that left them all to one thread shows as a hang
// (bounded) rather than as a slow run.
class Overlap {
 public:
  // Runs as one read: counts it in while `work` runs.
  template <class F>
  auto run(F work) {
    std::unique_lock lock(mu_);
    const bool first = started_++ == 0;
    mostAtOnce_ = std::max(mostAtOnce_, ++running_);
    threads_.insert(std::this_thread::get_id());
    changed_.notify_all();
    if (!first) changed_.wait_for(lock, kLong, [this] { return mostAtOnce_ >= 2; });
    lock.unlock();
    auto result = work();
    lock.lock();
    --running_;
    return result;
  }
  int mostAtOnce() {
    std::lock_guard lock(mu_);
    return mostAtOnce_;
  }
  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  int running_ = 0;
  int mostAtOnce_ = 0;
  std::set<std::thread::id> threads_;
};

// The threads this process runs now.
std::size_t processThreads() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

TEST(Workers, NeverOpenMoreConnectionsThanWorkersAndKeepTwoIdleAfterABurst) {
  ScratchDb scratch(kSchema);
  Handle db(sqlite::makeBackend(scratch.path()));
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
  Handle db(sqlite::makeBackend(scratch.path()));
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

// A reader that runs out of reads keeps its connection while it watches for the next read,
// which then runs on it, and gives it back when the watch ends empty-handed; where spinning
// is not allowed it does not watch, and gives it back at once.
TEST(Workers, ReaderKeepsItsConnectionThroughItsWatchAndNoLonger) {
  for (const bool spinning : {true, false}) {
    base::allowSpinning(spinning);
    ScratchDb scratch(kSchema);
    Handle db(sqlite::makeBackend(scratch.path()));
    ManualClock clock;
    Workers::Options settings = options(1, 16);
    settings.clock = &clock;
    settings.writesWatch = 0us;
    Workers workers(db, settings);
    auto read = [&] {
      std::future<std::string> answer = submit(
          workers, Job::Kind::kRead, [&db] { return firstText(db, "SELECT count(*) FROM users"); });
      return answer.wait_for(kLong) == std::future_status::ready ? answer.get() : "no answer";
    };
    EXPECT_EQ(read(), "2");
    if (spinning) {
      // The clock stands still within the watch; no assertion may end the test before it
      // moves, or the watch would never end.
      EXPECT_EQ(db.idleConnections(), 0u) << "given back within the watch";
      EXPECT_EQ(read(), "2");
      EXPECT_EQ(db.idleConnections(), 0u) << "given back within the watch";
      EXPECT_EQ(db.connectionsOpened(), 1u);
    }
    // The reader may not have begun its watch yet: the clock moves a watch's length at a time.
    EXPECT_TRUE(eventually([&] {
      clock.advance(settings.readsWatch);
      return db.idleConnections() == 1;
    })) << (spinning ? "kept after the watch" : "kept with no watch");
    base::allowSpinning(true);
  }
}

TEST(Workers, ReadBehindAWriteWaitingOnAnotherProcesssWriteLockIsServedAtOnce) {
  ScratchDb scratch(kSchema);
  Handle db(sqlite::makeBackend(scratch.path()));
  Workers workers(db, {});
  sqlite3* other = nullptr;  // A second SQLite handle, as another process would hold it.
  ASSERT_EQ(sqlite3_open(scratch.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO history (uid) VALUES ('other')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  // Taken by the writer, the write waits in SQLite for the other's lock until it commits.
  // The other's commit waits in turn for the moment the write reads the schema.
  ASSERT_EQ(sqlite3_busy_timeout(other, 5000), SQLITE_OK);
  std::promise<void> writing;
  std::future<Status> write = submit(workers, Job::Kind::kWrite, [&db, &writing] {
    writing.set_value();
    return insertOnce(db);
  });
  writing.get_future().wait();
  std::future<std::string> read = submit(
      workers, Job::Kind::kRead, [&db] { return firstText(db, "SELECT count(*) FROM users"); });
  ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(read.get(), "2");
  // Had the read waited behind the write, the write's bound would have run out first.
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
  Handle db(sqlite::makeBackend(live.path()));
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
  Handle db(sqlite::makeBackend(scratch.path()));
  BatchLog log;
  Workers::Options settings = options(1, 16);
  log.attach(settings);
  Workers workers(db, settings);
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
      job.work = [&, i] {
        log.note(cases[i].sql);
        answers[i] = firstText(db, cases[i].sql);
      };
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
  // The blocker's batch, then one batch of all six, in their order of arrival.
  std::vector<std::string> sqls;
  for (const auto& c : cases) sqls.push_back(c.sql);
  EXPECT_EQ(log.batches(), (std::vector<std::vector<std::string>>{{}, sqls}));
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
  Handle db(sqlite::makeBackend(scratch.path()));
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

// A long read: one that the workers' clock sees take `takes`.
std::string longRead(Handle& db, ManualClock& clock, std::chrono::milliseconds takes) {
  clock.advance(takes);
  return firstText(db, "SELECT count(*) FROM activities");
}

// Runs `count` long reads one after another, so that the workers know reads to be long ones.
void runLongReadsAlone(Workers& workers, Handle& db, ManualClock& clock, int count) {
  for (int i = 0; i < count; ++i) {
    std::future<std::string> read = submit(
        workers, Job::Kind::kRead, [&] { return longRead(db, clock, 20ms); }, clock.now());
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
    ASSERT_EQ(read.get(), "3");
  }
}

// Reads that back up bring in the spare readers, which then run beside the reader; short
// reads one after another never back up, and stay on the reader.
TEST(Workers, SpareReadersJoinInOnlyWhileReadsBackUp) {
  ScratchDb scratch(kSchema);
  Handle db(sqlite::makeBackend(scratch.path()));
  ManualClock clock;
  Workers workers(db,
                  onClock({.readers = 1, .maxBatch = 1, .spareReaders = 2, .backlog = 5ms}, clock));
  const std::size_t threadsBefore = processThreads();
  std::mutex mu;
  std::set<std::thread::id> ranShort;
  for (int i = 0; i < 20; ++i) {
    std::future<std::string> read = submit(
        workers, Job::Kind::kRead,
        [&] {
          std::lock_guard lock(mu);
          ranShort.insert(std::this_thread::get_id());
          return firstText(db, "SELECT count(*) FROM users");
        },
        clock.now());
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(read.get(), "2");
  }
  EXPECT_EQ(ranShort.size(), 1u) << "short reads ran on a spare";
  EXPECT_EQ(processThreads(), threadsBefore) << "a spare started for short reads";

  runLongReadsAlone(workers, db, clock, 3);
  // Each read takes 20 ms: those queued behind it have waited past the backlog bound.
  Overlap overlap;
  std::vector<std::future<std::string>> slow;
  {
    Blocker blocker(workers);
    for (int i = 0; i < 12; ++i) {
      slow.push_back(submit(
          workers, Job::Kind::kRead,
          [&] { return overlap.run([&] { return longRead(db, clock, 20ms); }); }, clock.now()));
    }
  }
  for (auto& answer : slow) {
    ASSERT_EQ(answer.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(answer.get(), "3");
  }
  EXPECT_GE(overlap.mostAtOnce(), 2);
  EXPECT_LE(overlap.mostAtOnce(), 3);  // The reader and its two spares.
}

// Short reads held up behind a reader that the machine keeps off its core are waiting for
// that core, not for more readers: the spares stay out however long they wait.
TEST(Workers, ShortReadsHeldUpBringInNoSpares) {
  ScratchDb scratch(kSchema);
  Handle db(sqlite::makeBackend(scratch.path()));
  ManualClock clock;
  std::atomic<bool> holdNext{false};
  Workers::Options settings =
      onClock({.readers = 1, .maxBatch = 1, .spareReaders = 2, .backlog = 5ms}, clock);
  // The reader is kept off its core for 50 ms before a batch, ten times the backlog bound.
  settings.beforeReads = [&] {
    if (holdNext.exchange(false)) clock.advance(50ms);
  };
  Workers workers(db, settings);
  const std::size_t threadsBefore = processThreads();
  std::mutex mu;
  std::set<std::thread::id> ran;
  auto shortRead = [&] {
    std::lock_guard lock(mu);
    ran.insert(std::this_thread::get_id());
    return firstText(db, "SELECT count(*) FROM users");
  };
  for (int i = 0; i < 5; ++i) {  // The reads' time is known to be short.
    std::future<std::string> read = submit(workers, Job::Kind::kRead, shortRead, clock.now());
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
  }
  std::vector<std::future<std::string>> reads;
  {
    Blocker blocker(workers);
    holdNext = true;
    for (int i = 0; i < 20; ++i)
      reads.push_back(submit(workers, Job::Kind::kRead, shortRead, clock.now()));
  }
  for (auto& read : reads) {
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(read.get(), "2");
  }
  EXPECT_EQ(ran.size(), 1u) << "short reads ran on a spare";
  EXPECT_EQ(processThreads(), threadsBefore) << "a spare started for short reads";
}

// A spare's thread ends once it has idled, and the next backlog starts one again in the
// slot it left; reads go on being served meanwhile.
TEST(Workers, SpareReaderThatEndedWhenIdleIsStartedAgainForTheNextBacklog) {
  ScratchDb scratch(kSchema);
  Handle db(sqlite::makeBackend(scratch.path()));
  ManualClock clock;
  constexpr auto kSpareIdle = 1s;
  Workers workers(
      db,
      onClock(
          {.readers = 1, .maxBatch = 1, .spareReaders = 1, .backlog = 5ms, .spareIdle = kSpareIdle},
          clock));
  const std::size_t threadsBefore = processThreads();
  runLongReadsAlone(workers, db, clock, 3);
  for (int round = 1; round <= 3; ++round) {
    Overlap overlap;
    std::vector<std::future<std::string>> slow;
    {
      Blocker blocker(workers);
      for (int i = 0; i < 8; ++i) {
        slow.push_back(submit(
            workers, Job::Kind::kRead,
            [&] { return overlap.run([&] { return longRead(db, clock, 15ms); }); }, clock.now()));
      }
    }
    for (auto& answer : slow) {
      ASSERT_EQ(answer.wait_for(kLong), std::future_status::ready);
      EXPECT_EQ(answer.get(), "3");
    }
    EXPECT_EQ(overlap.mostAtOnce(), 2) << "round " << round;
    EXPECT_EQ(processThreads(), threadsBefore + 1) << "round " << round;
    // Idle past its time, the spare's thread ends. It may not have begun its idle wait yet:
    // the clock moves that wait's length at a time.
    EXPECT_TRUE(eventually([&] {
      clock.advance(kSpareIdle);
      return processThreads() == threadsBefore;
    })) << "round "
        << round << ": " << processThreads() << " threads";
    std::future<std::string> read = submit(
        workers, Job::Kind::kRead, [&db] { return firstText(db, "SELECT count(*) FROM users"); },
        clock.now());
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(read.get(), "2");
  }
}

// A batch of long reads that have waited together gives those it has not begun back once
// it has run past its time, and the backlog is shared: other readers run them beside it.
TEST(Workers, LongReadsWaitingTogetherSpreadOverTheReaders) {
  ScratchDb scratch(kSchema);
  Handle db(sqlite::makeBackend(scratch.path()));
  ManualClock clock;
  Workers workers(db, onClock({.readers = 3, .maxBatch = 16, .batchTime = 2ms}, clock));
  Overlap overlap;
  std::vector<std::future<std::string>> reads;
  {
    // With every reader held, the long reads queue up together, as one batch's worth.
    std::vector<std::unique_ptr<Blocker>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Blocker>(workers));
    for (int i = 0; i < 6; ++i) {
      reads.push_back(submit(
          workers, Job::Kind::kRead,
          [&] { return overlap.run([&] { return longRead(db, clock, 15ms); }); }, clock.now()));
    }
  }
  for (auto& read : reads) {
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(read.get(), "3");
  }
  // One batch of all six would run them one after another on one reader.
  EXPECT_GE(overlap.mostAtOnce(), 2);
  EXPECT_GE(overlap.threads(), 2u);
}

TEST(Workers, RequestWhoseBoundRunsOutInTheQueueFailsAsALockWaitWould) {
  ScratchDb scratch(kSchema);
  Handle db(sqlite::makeBackend(scratch.path()));
  Workers workers(db, options(1, 16));
  // Its bound runs out while it is queued behind a read.
  const auto arrived = Pool::Clock::now() - Connection::kBusyTimeout + 5ms;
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
    // The bound is SQLite's own busy timeout, on the steady clock.
    ASSERT_TRUE(
        eventually([&] { return Pool::Clock::now() > arrived + Connection::kBusyTimeout; }));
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
  Handle db(sqlite::makeBackend(scratch.path()));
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
  Handle db(sqlite::makeBackend(scratch.path()));
  // Frozen, the clock lets the readers' turn end only when the reads are through.
  ManualClock clock;
  Workers workers(db, onClock(options(1, 16), clock));
  auto rows = [&db] { return firstText(db, "SELECT count(*) FROM history"); };
  // Another process's read keeps the first commit waiting in SQLite, readers held off.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(scratch.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM history", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::future<std::shared_ptr<Completion>> first = submitCompletion(workers, db, scratch, "a", 1);
  // A commit waiting for its exclusive lock keeps new readers of every process out: a reader
  // with no busy timeout then meets "database is locked".
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open(scratch.path().c_str(), &probe), SQLITE_OK);
  ASSERT_TRUE(eventually([&] {
    return sqlite3_exec(probe, "SELECT count(*) FROM history", nullptr, nullptr, nullptr) ==
           SQLITE_BUSY;
  }));
  sqlite3_close(probe);
  std::future<std::shared_ptr<Completion>> second = submitCompletion(workers, db, scratch, "b", 1);
  std::future<std::string> nextRead;
  std::future<std::string> read = submit(workers, Job::Kind::kRead, [&] {
    nextRead = submit(workers, Job::Kind::kRead, rows);
    // Time for the writer to take the second completion, had it not waited.
    std::this_thread::sleep_for(5ms);
    return rows();
  });
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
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
  Handle db(sqlite::makeBackend(scratch.path()));
  // Frozen, the clock ends a readers' turn only when no read is under way: a writer that
  // wrongly sees reads under way waits for ever.
  ManualClock clock;
  BatchLog log;
  Workers::Options settings = onClock({.readers = 1, .maxBatch = 16, .batchTime = 20ms}, clock);
  log.attach(settings);
  Workers workers(db, settings);
  std::vector<std::future<std::string>> reads;
  // A quick read queues four slow ones, which the next batch takes together; each runs past
  // the batch's time, so that the batch gives the others back.
  std::future<int> first = submit(workers, Job::Kind::kRead, [&] {
    log.note("quick");
    for (int i = 0; i < 4; ++i) {
      reads.push_back(submit(workers, Job::Kind::kRead, [&, i] {
        log.note("slow " + std::to_string(i));
        return longRead(db, clock, 50ms);
      }));
    }
    return 0;
  });
  ASSERT_EQ(first.wait_for(kLong), std::future_status::ready);
  for (auto& read : reads) {
    ASSERT_EQ(read.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(read.get(), "3");
  }
  // Given back after each, the slow reads ran one a batch.
  EXPECT_EQ(log.batches(), (std::vector<std::vector<std::string>>{
                               {"quick"}, {"slow 0"}, {"slow 1"}, {"slow 2"}, {"slow 3"}}));

  // The writer takes the second only once its turn after the first is over.
  for (const char* uid : {"a", "b"}) {
    auto completion = submitCompletion(workers, db, scratch, uid, 1);
    ASSERT_EQ(completion.wait_for(kLong), std::future_status::ready)
        << "the writer waited for reads that had run";
    EXPECT_EQ(completion.get()->committed, "ok");
  }
}

TEST(WriteBatch, EachRowOfABatchStandsOrFallsAloneAndAllAreAnsweredAfterOneCommit) {
  ScratchDb scratch(kSchema);
  scratch.exec(
      "DROP TABLE history; CREATE TABLE history (uid TEXT UNIQUE, taskid TEXT, time TEXT, "
      "pointsGained INTEGER CHECK (pointsGained >= 0))");
  Handle db(sqlite::makeBackend(scratch.path()));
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
      // Its bound runs out in the queue.
      {"c", 3, Connection::kBusyTimeout - 5ms, "database is locked", ""},
      {"d", 9, 0ms, "ok", "ok"},
  };
  std::vector<std::future<std::shared_ptr<Completion>>> completions;
  {
    Blocker blocker(workers, Job::Kind::kWrite);
    const Pool::Clock::time_point now = Pool::Clock::now();
    for (const auto& c : cases)
      completions.push_back(
          submitCompletion(workers, db, scratch, c.uid, c.points, now - c.arrivedAgo));
    // The bound is SQLite's own busy timeout, on the steady clock.
    ASSERT_TRUE(eventually([&] { return Pool::Clock::now() > now + 5ms; }));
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
  Handle db(sqlite::makeBackend(scratch.path()));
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
