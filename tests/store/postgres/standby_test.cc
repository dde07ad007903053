// tests/store/postgres/standby_test.cc
// The PostgreSQL backend with read servers, on a private primary and its streaming standby:
// the readers' statements go to the standby while it serves, to the primary when it does not,
// completions always to the primary; a read the standby cancels for a conflict with what it
// replays is tried again.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/queries.h"
#include "store/postgres/backend.h"
#include "store/postgres/postgres_test.h"
#include "support/eventually.h"
#include "support/postgres_server.h"

namespace store::postgres {
namespace {

using Kind = Status::Kind;
using Role = store::Backend::Role;
using postgres_test::Pace;
using namespace std::chrono_literals;

class Standby : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = std::make_unique<support::PostgresServer>();
    support::PostgresServer::Options options;
    options.standbyOf = primary_.get();
    // A conflict with replay cancels the standby's statements at once rather than after 30 s.
    options.settings = {"max_standby_streaming_delay=0"};
    standby_ = std::make_unique<support::PostgresServer>(options);
  }
  static void TearDownTestSuite() {
    standby_.reset();
    primary_.reset();
  }

  void SetUp() override {
    if (!primary_->running()) primary_->start();
    if (!standby_->running()) standby_->start();
    // Both hosts, the primary first, as an operator lists a cluster's.
    const std::string reads = "host=" + primary_->dir().string() + "," + standby_->dir().string() +
                              " port=" + std::to_string(primary_->port()) + "," +
                              std::to_string(standby_->port()) +
                              " dbname=tally user=tally target_session_attrs=prefer-standby";
    BackendOptions options;
    options.readConninfo = reads;
    options.connect.standbyLookAgain = 0ms;
    db_ = std::make_unique<Handle>(makeBackend(primary_->conninfo(), options));
    reader_ = db_->backend().batchRunner(Role::kReader);
    writer_ = db_->backend().batchRunner(Role::kWriter);
  }

  void run(Role role, std::function<void()> work) {
    Job job;
    job.kind = role == Role::kReader ? Job::Kind::kRead : Job::Kind::kWrite;
    job.arrived = Clock::now();
    job.work = std::move(work);
    Job* const jobs[] = {&job};
    if (role == Role::kReader) {
      Pace pace;
      (void)reader_->runReads(jobs, pace);
    } else {
      (void)writer_->runWrites(jobs);
    }
  }

  // What a reader's connection says of its server: "true" on a standby.
  std::string readerInRecovery() {
    std::string answer = "not read";
    run(Role::kReader, [&] {
      Result<ResultSet> rows = db_->query("SELECT pg_is_in_recovery()");
      if (!rows.ok()) {
        answer = rows.status().message();
        return;
      }
      std::string value;
      const Dest dests[] = {&value};
      if (rows->next() && rows->scan(dests).ok()) answer = value;
      rows->release();
    });
    return answer;
  }

  // A login's lookup and a task list on a reader; both ok, or the first failure.
  Status readLoginAndTasks() {
    Status failed;
    run(Role::kReader, [&] {
      Result<PreparedStatement> lookup = db_->prepare(handlers::kLookupUser);
      if (!lookup.ok()) {
        failed = lookup.status();
        return;
      }
      std::string name, password, uid, role;
      const Param params[] = {std::string_view("alice")};
      const Dest columns[] = {&name, &password, &uid, &role};
      if (Status read = lookup->queryRow(params, columns); !read.ok()) {
        failed = read;
        return;
      }
      if (password != "wonderland") failed = Status(Kind::kOther, {}, "password " + password);
      Result<ResultSet> tasks = db_->query(handlers::kListTasks);
      if (!tasks.ok()) failed = tasks.status();
      if (tasks.ok()) tasks->release();
    });
    return failed;
  }

  Result<ExecResult> complete(std::string_view uid) {
    Result<ExecResult> done = Status(Kind::kOther, {}, "not run");
    run(Role::kWriter, [&] {
      Result<PreparedStatement> insert = db_->prepare(handlers::kInsertHistory);
      if (!insert.ok()) {
        done = insert.status();
        return;
      }
      const Param params[] = {uid, std::string_view("1"), std::string_view("2023-07-14T09:05:33Z"),
                              std::int64_t{5}};
      done = insert->execute(params);
    });
    return done;
  }

  static std::size_t rowsOf(const support::PostgresServer& server, std::string_view uid) {
    return std::stoul(
        server.rows("SELECT count(*) FROM history WHERE uid = '" + std::string(uid) + "'")[0]);
  }

  static std::unique_ptr<support::PostgresServer> primary_;
  static std::unique_ptr<support::PostgresServer> standby_;
  std::unique_ptr<Handle> db_;  // Outlives its runners.
  std::unique_ptr<BatchRunner> reader_;
  std::unique_ptr<BatchRunner> writer_;
};

std::unique_ptr<support::PostgresServer> Standby::primary_;
std::unique_ptr<support::PostgresServer> Standby::standby_;

TEST_F(Standby, ReadsGoToTheStandbyAndCompletionsToThePrimary) {
  EXPECT_EQ(readerInRecovery(), "true");
  const Status read = readLoginAndTasks();
  EXPECT_TRUE(read.ok()) << read.message();

  const Result<ExecResult> done = complete("on-primary");
  ASSERT_TRUE(done.ok()) << done.status().message();
  EXPECT_EQ(rowsOf(*primary_, "on-primary"), 1u);
  EXPECT_TRUE(support::eventually([] { return rowsOf(*standby_, "on-primary") == 1; }));
}

// The primary lost: the standby goes on serving reads, while completions fail as they do with
// the server down, and are stored again once it is back.
TEST_F(Standby, WithThePrimaryDownReadsAreServedAndCompletionsFail) {
  ASSERT_EQ(readerInRecovery(), "true");
  primary_->stop();
  const Status read = readLoginAndTasks();
  EXPECT_TRUE(read.ok()) << read.message();
  const Result<ExecResult> down = complete("primary-down");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.status().kind(), Kind::kUnavailable) << down.status().message();

  primary_->start();
  const Result<ExecResult> back = complete("primary-back");
  EXPECT_TRUE(back.ok()) << back.status().message();
}

// libpq's prefer-standby takes the primary when no standby answers, on the reader's kept
// connection as on a new one; once the standby serves again, the reader goes back to it.
TEST_F(Standby, WithTheStandbyDownReadsFallBackToThePrimaryUntilItIsBack) {
  ASSERT_EQ(readerInRecovery(), "true");
  standby_->stop();
  EXPECT_EQ(readerInRecovery(), "false");
  const Status read = readLoginAndTasks();
  EXPECT_TRUE(read.ok()) << read.message();

  standby_->start();
  EXPECT_EQ(readerInRecovery(), "true");
}

// The primary takes a lock that the standby's replay must take too while a read holds the
// table: the standby cancels the read (SQLSTATE 40001), which goes again and is answered.
TEST_F(Standby, AReadCancelledForAConflictWithReplayIsTriedAgain) {
  const auto conflicts = [] {
    return std::stoul(standby_->rows(
        "SELECT confl_lock FROM pg_stat_database_conflicts WHERE datname = 'tally'")[0]);
  };
  const std::size_t before = conflicts();
  Status listed = Status(Kind::kOther, {}, "not run");
  std::thread reading([&] {
    run(Role::kReader, [&] {
      Result<ResultSet> rows = db_->query("SELECT pg_sleep(1)::text FROM activities LIMIT 1");
      listed = rows.status();
      if (rows.ok()) rows->release();
    });
  });
  // The read holds activities by now; the lock's record reaches the standby at the commit.
  std::this_thread::sleep_for(300ms);
  primary_->exec("BEGIN; LOCK TABLE activities IN ACCESS EXCLUSIVE MODE; COMMIT");
  reading.join();
  EXPECT_TRUE(listed.ok()) << listed.sqlstate() << " " << listed.message();
  EXPECT_TRUE(support::eventually([&] { return conflicts() > before; }))
      << "the standby cancelled nothing";
}

}  // namespace
}  // namespace store::postgres
