// tests/admin/readiness_test.cc
#include "admin/readiness.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/sqlite/file_probe.h"
#include "support/eventually.h"
#include "support/scratch_db.h"

namespace admin {
namespace {

using Clock = ReadinessRecord::Clock;
using std::chrono::milliseconds;
using testing::HasSubstr;

// The record takes the time as an argument, so the test moves it by adding to t0 and never sleeps.
TEST(ReadinessRecord, VerdictFollowsTheChecks) {
  const Clock::time_point t0{};
  ReadinessRecord record(milliseconds(1000));
  EXPECT_EQ(record.verdict(t0).reason, "starting");
  record.started(t0);
  // The bound is inclusive: at exactly 1000 ms the first check still counts as under way, and one
  // millisecond later it is overdue.
  EXPECT_EQ(record.verdict(t0 + milliseconds(1000)).reason, "starting");
  EXPECT_THAT(record.verdict(t0 + milliseconds(1001)).reason, HasSubstr("not answered"));
  // A default Status means success. The clock stays at 1001 ms, so the end of the check alone
  // turns the verdict.
  record.ended(store::Status{});
  EXPECT_TRUE(record.verdict(t0 + milliseconds(1001)).ready);

  // A check under way within its bound keeps the last verdict; past it, the store is not
  // ready whatever the last one said.
  record.started(t0 + milliseconds(2000));
  EXPECT_TRUE(record.verdict(t0 + milliseconds(2500)).ready);
  // The check began at 2000 ms, so 1500 ms have passed against a bound of 1000.
  const Verdict stuck = record.verdict(t0 + milliseconds(3500));
  EXPECT_FALSE(stuck.ready);
  EXPECT_THAT(stuck.reason, HasSubstr("not answered within 1000 ms"));

  // Once the late check ends, its own outcome replaces the overdue reason at the same instant.
  record.ended(store::Status(14, "unable to open database file"));
  const Verdict failed = record.verdict(t0 + milliseconds(3500));
  EXPECT_FALSE(failed.ready);
  EXPECT_EQ(failed.reason, "the store failed: unable to open database file");
}

// A probe whose outcome the test sets, and which can be made to hang until released.
class FakeProbe final : public store::Probe {
 public:
  // Ignores the bound it is given, so a hang can outlast it. The wait gives up the mutex, which
  // lets the test change the fields meanwhile.
  store::Status check(milliseconds) override {
    ++checks;
    std::unique_lock lock(mu);
    released.wait(lock, [this] { return !hang; });
    return outcome;
  }
  // Atomic because it is incremented before the mutex is taken; hang and outcome are read and
  // written under mu.
  std::atomic<int> checks{0};
  std::mutex mu;
  std::condition_variable released;
  bool hang = false;
  store::Status outcome;
};

TEST(Readiness, TurnsWithTheProbeAndReportsAHangWithoutWaitingForIt) {
  FakeProbe probe;
  Readiness readiness(probe, {.interval = milliseconds(5), .bound = milliseconds(20)});
  EXPECT_TRUE(support::eventually([&] { return readiness.verdict().ready; }));
  {
    const std::lock_guard lock(probe.mu);
    probe.outcome = store::Status(14, "unable to open database file");
  }
  EXPECT_TRUE(support::eventually([&] {
    return readiness.verdict().reason == "the store failed: unable to open database file";
  }));
  {
    const std::lock_guard lock(probe.mu);
    // The outcome is already good while the check hangs, so the awaited reason can come only from
    // the 20 ms bound, not from a new failure.
    probe.outcome = store::Status{};
    probe.hang = true;
  }
  EXPECT_TRUE(support::eventually(
      [&] { return readiness.verdict().reason.find("not answered") != std::string::npos; }));
  {
    const std::lock_guard lock(probe.mu);
    // Cleared under the mutex and before the notification, so a waiting check cannot test the old
    // value and then miss the wake-up.
    probe.hang = false;
  }
  probe.released.notify_all();
  EXPECT_TRUE(support::eventually([&] { return readiness.verdict().ready; }));
}

TEST(FileProbe, ReadsTheThreeTablesAndNeverCreatesTheFile) {
  support::ScratchDb db(support::tallySchema());
  store::sqlite::FileProbe probe(db.path());
  EXPECT_TRUE(probe.check(milliseconds(1000)).ok());

  db.exec("DROP TABLE history");
  const store::Status dropped = probe.check(milliseconds(1000));
  EXPECT_FALSE(dropped.ok());
  EXPECT_THAT(dropped.message(), HasSubstr("history"));

  const std::string missing = (db.dir() / "database" / "none.db").string();
  // SQLite can create a missing file when it opens one, so the failed check alone is not enough:
  // the path must still be absent afterwards.
  EXPECT_FALSE(store::sqlite::FileProbe(missing).check(milliseconds(1000)).ok());
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace admin
