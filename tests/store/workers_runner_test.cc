// tests/store/workers_runner_test.cc
// The workers' side of the backend seam, on a backend that runs jobs and records what it was
// asked: what a runner gives back is queued again and handed back once, and a runner that
// keeps its connection is told once the reader runs out of reads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "store/backend.h"
#include "store/blocker.h"
#include "store/handle.h"
#include "store/workers.h"
#include "support/eventually.h"

namespace store {
namespace {

using support::eventually;
using namespace std::chrono_literals;

// What the fake backend's runners were asked, shared by their threads.
struct Calls {
  std::mutex mu;
  std::vector<int> ran;  // Jobs' ids, in the order their work ran.
  std::size_t idles = 0;
  // The first read batch of at least this many jobs runs only its first and gives back the
  // rest; 0: none is cut short.
  std::size_t cutBatchOf = 0;
  bool keepsConnection = true;
  std::size_t rowsPerWrite = 0;
};

class FakeRunner final : public BatchRunner {
 public:
  explicit FakeRunner(Calls& calls) : calls_(calls) {}

  ReadsRun runReads(std::span<Job* const> jobs, ReadPace& pace) override {
    std::size_t run = jobs.size();
    {
      std::lock_guard lock(calls_.mu);
      if (calls_.cutBatchOf != 0 && jobs.size() >= calls_.cutBatchOf) {
        calls_.cutBatchOf = 0;
        run = 1;
      }
    }
    const Clock::time_point started = pace.now();
    for (std::size_t i = 0; i < run; ++i) jobs[i]->work();
    pace.noteReadTime(pace.now() - started, run);
    ReadsRun outcome{.notRun = {jobs.begin() + static_cast<std::ptrdiff_t>(run), jobs.end()}};
    std::lock_guard lock(calls_.mu);
    outcome.keepsConnection = outcome.notRun.empty() && calls_.keepsConnection;
    return outcome;
  }

  WritesRun runWrites(std::span<Job* const> jobs) override {
    for (Job* job : jobs) job->work();
    std::lock_guard lock(calls_.mu);
    return {.rowsCommitted = jobs.size() * calls_.rowsPerWrite};
  }

  void idle() override {
    std::lock_guard lock(calls_.mu);
    ++calls_.idles;
  }

 private:
  Calls& calls_;
};

class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(Calls& calls) : calls_(calls) {}
  Result<PreparedStatement> prepare(std::string_view /*sql*/) override {
    return Status(1, "no statements here");
  }
  Result<ResultSet> query(std::string_view /*sql*/) override { return Status(1, "no rows here"); }
  void whenCommitted(std::function<void(const Status&)> settled) override { settled(Status{}); }
  ConnectionFigures connectionFigures() const override { return {}; }
  std::unique_ptr<BatchRunner> batchRunner(Role /*role*/) override {
    return std::make_unique<FakeRunner>(calls_);
  }

 private:
  Calls& calls_;
};

class WorkersOnFakeBackend : public testing::Test {
 protected:
  // One reader, so that the order of batches is the queue's.
  static Workers::Options oneReader() {
    Workers::Options options;
    options.readers = 1;
    options.batchTime = std::chrono::minutes(1);
    return options;
  }

  void submitRead(Workers& workers, int id, std::function<void()> also = nullptr) {
    submit(workers, id, Job::Kind::kRead, std::move(also));
  }
  // Queues a job that records `id` as it runs, then runs `also`, and counts its hand-backs.
  void submit(Workers& workers, int id, Job::Kind kind, std::function<void()> also = nullptr) {
    Job job;
    job.kind = kind;
    job.work = [this, id, also = std::move(also)] {
      {
        std::lock_guard lock(calls_.mu);
        calls_.ran.push_back(id);
      }
      if (also) also();
    };
    job.finished = [this, id] {
      std::lock_guard lock(calls_.mu);
      ++handedBack_[static_cast<std::size_t>(id)];
    };
    workers.submit(std::move(job));
  }

  std::vector<int> ran() {
    std::lock_guard lock(calls_.mu);
    return calls_.ran;
  }
  std::size_t handedBack(int id) {
    std::lock_guard lock(calls_.mu);
    return handedBack_[static_cast<std::size_t>(id)];
  }
  std::size_t idles() {
    std::lock_guard lock(calls_.mu);
    return calls_.idles;
  }

  Calls calls_;
  Handle db_{std::make_unique<FakeBackend>(calls_)};
  std::vector<std::size_t> handedBack_ = std::vector<std::size_t>(16, 0);
};

TEST_F(WorkersOnFakeBackend, ReadsARunnerGivesBackRunNextInTheirOrderAndAreHandedBackOnce) {
  calls_.cutBatchOf = 4;
  calls_.keepsConnection = false;
  Workers workers(db_, oneReader());
  Blocker held(workers);
  // Job 1 runs alone of its batch; job 5, queued as it runs, comes after those given back.
  submitRead(workers, 1, [this, &workers] { submitRead(workers, 5); });
  for (int id = 2; id <= 4; ++id) submitRead(workers, id);
  held.release();

  ASSERT_TRUE(eventually([&] { return handedBack(5) == 1; }));
  EXPECT_EQ(ran(), (std::vector<int>{1, 2, 3, 4, 5}));
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(handedBack(id), 1u) << "job " << id;
  const Workers::Figures figures = workers.figures();
  EXPECT_EQ(figures.requeued, 3u);
  EXPECT_EQ(figures.reads, 6u);
}

TEST_F(WorkersOnFakeBackend, KeptConnectionIsLetGoOnceWhenTheReadsRunOut) {
  calls_.keepsConnection = true;
  {
    Workers workers(db_, oneReader());
    Blocker held(workers);
    // Taken into the next batch as the first ends, on what the runner kept.
    submitRead(workers, 1);
    submitRead(workers, 2);
    held.release();
    ASSERT_TRUE(eventually([&] { return handedBack(2) == 1; }));
    EXPECT_TRUE(eventually([&] { return idles() == 1; })) << "after the watch";
    EXPECT_EQ(ran(), (std::vector<int>{1, 2}));
    EXPECT_EQ(workers.figures().batches, 2u);
  }
  EXPECT_EQ(idles(), 1u) << "stopping lets go of nothing more";
}

TEST_F(WorkersOnFakeBackend, RowsTheRunnerCommittedAreCounted) {
  calls_.rowsPerWrite = 1;
  Workers workers(db_, oneReader());
  for (int id = 0; id < 3; ++id) submit(workers, id, Job::Kind::kWrite);
  ASSERT_TRUE(eventually([&] { return handedBack(2) == 1; }));
  EXPECT_TRUE(eventually([&] { return workers.figures().rowsCommitted == 3; }));
  EXPECT_EQ(workers.figures().writes, 3u);
  EXPECT_EQ(idles(), 0u) << "the writer keeps nothing";
}

}  // namespace
}  // namespace store
