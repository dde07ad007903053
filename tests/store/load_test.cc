// tests/store/load_test.cc
// Many threads reading and writing through one handle: the process's own readers and writers
// must never fail each other with "database is locked".
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/handle.h"
#include "store/sqlite/backend.h"
#include "support/scratch_db.h"

namespace store {
namespace {

// Runs 32 writer threads and 32 scanner threads over one Handle on a scratch database: writers
// prepare and execute inserts into history while scanners read activities from end to end. The
// threads assert nothing themselves; they report to one shared Failures object, and the main
// thread checks it once it has joined them. It then compares the rows stored with the inserts that
// reported success. Scanners expect exactly the ten activities inserted here, so that list and
// their check must change together.
constexpr const char* kSchema = R"sql(
  CREATE TABLE activities (tid TEXT, name TEXT, points INTEGER);
  CREATE TABLE history (uid TEXT, taskid TEXT, time TEXT, pointsGained INTEGER);
  INSERT INTO activities VALUES ('1', 'read', 5), ('2', 'run', 10), ('3', 'cook', 8),
    ('4', 'swim', 12), ('5', 'walk', 3), ('6', 'sing', 4), ('7', 'draw', 6), ('8', 'bake', 7),
    ('9', 'knit', 2), ('10', 'row', 11);
)sql";

constexpr const char* kInsert =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";

// The first failure of many threads, kept for the report, and how many there were.
class Failures {
 public:
  void add(const std::string& what) {
    std::lock_guard lock(mu_);
    // The old value of the count picks the caller that stores its text. With both steps under one
    // lock, the text kept belongs to the failure counted first.
    if (count_++ == 0) first_ = what;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  std::string first() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  int count_ = 0;
  std::string first_;
};

TEST(StoreUnderLoad, WritersAndScannersOfOneHandleNeverMeetEachOthersLocks) {
  support::ScratchDb scratch(kSchema);
  Handle db(sqlite::makeBackend(scratch.path()));
  constexpr int kWriters = 32;
  constexpr int kScanners = 32;
  constexpr int kRounds = 100;
  Failures failures;
  std::atomic<int> inserted = 0;

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    // `t` is copied because the loop changes it while threads run. The other captures are
    // references to locals, which stay valid since the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        Result<PreparedStatement> insert = db.prepare(kInsert);
        if (!insert.ok()) {
          failures.add("prepare: " + insert.status().message());
          continue;
        }
        const std::string uid = std::to_string(t);
        const Param params[] = {std::string_view(uid), std::string_view("1"),
                                std::string_view("2023-07-14 09:05:33"), std::int64_t{round}};
        Result<ExecResult> done = insert->execute(params);
        if (done.ok()) {
          ++inserted;
        } else {
          failures.add("execute: " + done.status().message());
        }
      }
    });
  }
  for (int t = 0; t < kScanners; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        Result<ResultSet> rows = db.query("SELECT * FROM activities");
        if (!rows.ok()) {
          failures.add("query: " + rows.status().message());
          continue;
        }
        std::string tid, name;
        std::int64_t points = 0;
        const Dest dests[] = {&tid, &name, &points};
        // Only a row that scans cleanly is counted, so a failed scan shows up below as a count
        // under 10.
        int count = 0;
        while (rows->next()) count += rows->scan(dests).ok() ? 1 : 0;
        // next() returns false both at the end and on an error, so err() is asked first; otherwise
        // a failed step would be reported as a short read.
        if (!rows->err().ok()) {
          failures.add("step: " + rows->err().message());
        } else if (count != 10) {
          failures.add("scan read " + std::to_string(count) + " rows");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures.count(), 0) << failures.first();
  // 32 writers of 100 rounds each make 3200 inserts.
  EXPECT_EQ(inserted, kWriters * kRounds);
  Result<ResultSet> rows = db.query("SELECT count(*) FROM history");
  std::int64_t stored = -1;
  const Dest dests[] = {&stored};
  ASSERT_TRUE(rows.ok() && rows->next() && rows->scan(dests).ok());
  EXPECT_EQ(stored, inserted);
  // Only one row was read, so the set is released before the connections are counted.
  rows->release();
  EXPECT_LE(db.openConnections(), 2u);
}

}  // namespace
}  // namespace store
