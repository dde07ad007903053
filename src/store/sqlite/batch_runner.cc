// src/store/sqlite/batch_runner.cc
#include "store/sqlite/batch_runner.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <sqlite3.h>

namespace store::sqlite {
namespace {

// SQLite's busy wait counts whole milliseconds, and the pool hands an operation what is left
// of its bound rounded down: a bound with less than this left cannot be waited for again.
constexpr std::chrono::milliseconds kLeastLockWait{2};

// Opens the read transaction and takes SQLite's read lock at once, so that the batch meets
// another process's lock here, once, rather than at its first request's statement.
Status beginRead(Connection& connection) {
  if (Status begun = connection.exec("BEGIN"); !begun.ok()) return begun;
  Status locked = connection.exec("PRAGMA schema_version");
  if (!locked.ok()) (void)connection.exec("ROLLBACK");
  return locked;
}

void endRead(Connection& connection) {
  {
    base::MutexLock lock(connection.mutex());
    // A request's failure may have ended the transaction already.
    if (sqlite3_get_autocommit(connection.native()) != 0) return;
  }
  if (!connection.exec("COMMIT").ok()) (void)connection.exec("ROLLBACK");
}

}  // namespace

void FileBatchRunner::idle() {
  if (kept_ != nullptr) pool_->giveBackKept(std::exchange(kept_, nullptr));
}

void FileBatchRunner::runOne(Job& job, const Lease* batch, WriteBatch* writes) {
  if (writes != nullptr) writes->nextJob();
  Binding binding(*pool_, job.deadline(), batch, writes);
  try {
    job.work();
  } catch (...) {
    // The caller's work reports its own failures; nothing here could answer for it.
  }
}

std::optional<Result<Lease>> FileBatchRunner::takeForBatch(std::vector<Job*>& left,
                                                           Gate::Access access) {
  // A job whose bound ran out here met no lock of the file: it waited for this process's own
  // turn, as a lone request waits at the pool's gate, and is answered as a wait there that
  // ran out is: each of its store calls fails "database is locked", its first, a prepare,
  // included. Its statements are not run: that would add work to a queue already behind,
  // and answer it later still. A write of it stores nothing. A job whose batch met another
  // program's lock had its turn, and is answered as it would be alone (runLockedOut).
  const Clock::time_point now = Clock::now();
  std::erase_if(left, [&](Job* job) {
    if (job->deadline() > now) return false;
    runOne(*job, nullptr);
    return true;
  });
  if (left.empty()) {
    idle();
    return std::nullopt;
  }

  // The batch waits for the gate and for other processes' locks only as long as the job
  // that arrived first may: then that one is answered, and the rest try again.
  Clock::time_point earliest = left.front()->deadline();
  for (const Job* job : left) earliest = std::min(earliest, job->deadline());
  Binding binding(*pool_, earliest);
  return pool_->take(access, std::exchange(kept_, nullptr));
}

ReadsRun FileBatchRunner::runReads(std::span<Job* const> jobs, ReadPace& pace) {
  std::vector<Job*> left(jobs.begin(), jobs.end());
  while (!left.empty()) {
    std::optional<Result<Lease>> taken = takeForBatch(left, Gate::Access::kShared);
    if (!taken) return {};
    Result<Lease>& lease = *taken;
    Status begun = lease.ok() ? beginRead(lease->connection()) : lease.status();
    if ((begun.code() & 0xff) == SQLITE_BUSY) {
      // Without a lease there is no connection to meet the file on: the gate refused (this
      // process's own turn, see takeForBatch), or opening one met the lock, which fails a
      // lone request's first call just so.
      if (!lease.ok()) continue;
      runLockedOut(left, *lease);
      // The rest try again on this connection. Returned to the pool, it could be the one
      // closed past the idle limit as several readers' batches retry together, and the next
      // take would open one, which cannot read the schema under the lock and waits for it
      // as long as SQLite ever does.
      if (!left.empty()) kept_ = lease->keep();
      continue;
    }
    if (!begun.ok()) {
      // The file cannot be read at all now: each request meets the failure on its own, with
      // its own text, as it would alone.
      if (lease.ok()) lease->giveBack();
      for (Job* job : left) runOne(*job, nullptr);
      return {};
    }
    const Clock::time_point started = pace.now();
    std::size_t ran = 0;
    while (ran < left.size() && pace.mayRunMore(started, ran)) runOne(*left[ran++], &*lease);
    endRead(lease->connection());
    pace.noteReadTime(pace.now() - started, ran);
    if (ran < left.size()) {
      left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(ran));
      return {.notRun = std::move(left)};
    }
    // The reads waiting now, or coming within the reader's watch, run on this connection.
    // Returned and taken again, it could be the one closed past the idle limit when several
    // readers' batches end together, and the next batch would open another.
    kept_ = lease->keep();
    ReadsRun run;
    run.keepsConnection = true;
    return run;
  }
  return {};
}

void FileBatchRunner::runLockedOut(std::vector<Job*>& left, const Lease& lease) {
  // Alone, each of these requests would have had its turn and waited in SQLite for another
  // program's lock until its bound ran out. So it meets each store call as the file stands
  // now, on this connection, outside any transaction, with no time left to wait: a prepare
  // on a connection that has read the schema needs no lock and succeeds, while a step, a
  // scan or an insert fails "database is locked".
  // Running one takes a moment of SQLite's wait, which may leave the next with too little
  // of its bound to wait again: the jobs are looked at until none is left that has.
  const auto lockedOut = [&](Job* job) {
    if (job->deadline() > Clock::now() + kLeastLockWait) return false;
    runOne(*job, &lease);
    return true;
  };
  bool ran = true;
  while (ran) ran = std::erase_if(left, lockedOut) > 0;
}

WritesRun FileBatchRunner::runWrites(std::span<Job* const> jobs) {
  std::vector<Job*> left(jobs.begin(), jobs.end());
  while (!left.empty()) {
    std::optional<Result<Lease>> taken = takeForBatch(left, Gate::Access::kExclusive);
    if (!taken) return {};
    Result<Lease>& lease = *taken;
    if ((lease.status().code() & 0xff) == SQLITE_BUSY) continue;
    if (!lease.ok()) {
      // No connection can be had: each request meets the failure on its own, as it would alone.
      for (Job* job : left) runOne(*job, nullptr);
      return {};
    }
    // Each job runs its own statements, as it would alone, but its row goes into the batch's
    // transaction; its answer is settled once the batch has committed.
    WriteBatch writes(*pool_, *lease);
    for (Job* job : left) runOne(*job, &*lease, &writes);
    writes.commit();
    return {.rowsCommitted = writes.committedRows(), .readersHeldOff = writes.readersHeldOff()};
  }
  return {};
}

}  // namespace store::sqlite
