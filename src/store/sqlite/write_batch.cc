// src/store/sqlite/write_batch.cc
#include "store/sqlite/write_batch.h"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

namespace store::sqlite {
namespace {

// A row whose bound is about to run out must not cost its batch mates their commit: the
// commit waits at least this long for the locks it needs.
constexpr std::chrono::milliseconds kLeastCommitWait{10};

bool inTransaction(Connection& connection) {
  base::MutexLock lock(connection.mutex());
  return sqlite3_get_autocommit(connection.native()) == 0;
}

}  // namespace

WriteBatch* WriteBatch::current(const Pool& pool) {
  const Binding* binding = Binding::current(pool);
  return binding != nullptr ? binding->writes() : nullptr;
}

Result<ExecResult> WriteBatch::write(Pool::Clock::time_point deadline,
                                     const std::function<Result<ExecResult>()>& step) {
  // Still in the queue, as far as the job can tell: it is answered as a lock wait that ran out.
  if (deadline <= Pool::Clock::now()) return busyStatus();
  Connection& connection = lease_.connection();
  if (!open_) {
    // RESERVED: this process's readers go on beside the batch until its commit.
    if (Status begun = connection.exec("BEGIN IMMEDIATE"); !begun.ok()) return begun;
    open_ = true;
    firstOpenRow_ = rows_.size();
  }
  if (Status saved = connection.exec("SAVEPOINT row"); !saved.ok()) {
    if (!inTransaction(connection)) end(saved);
    return saved;
  }
  Result<ExecResult> result = step();
  if (result.ok()) {
    if (Status released = connection.exec("RELEASE row"); !released.ok()) result = released;
  }
  if (!result.ok()) {
    // Some failures (a full disk, an I/O error) roll back the whole transaction by
    // themselves, and with it the rows before this one; otherwise only this row goes.
    if (!inTransaction(connection)) {
      end(result.status());
      return result;
    }
    if (!connection.exec("ROLLBACK TO row").ok() || !connection.exec("RELEASE row").ok()) {
      (void)connection.exec("ROLLBACK");
      end(result.status());
    }
    return result;
  }
  rows_.push_back({deadline, nullptr, Status{}});
  jobHasRow_ = true;
  result->committed = false;
  return result;
}

void WriteBatch::whenCommitted(std::function<void(const Status&)> settled) {
  if (!jobHasRow_) {
    settled(Status{});
    return;
  }
  rows_.back().settled = std::move(settled);
}

void WriteBatch::end(const Status& outcome) {
  for (std::size_t i = firstOpenRow_; i < rows_.size(); ++i) rows_[i].outcome = outcome;
  open_ = false;
  firstOpenRow_ = rows_.size();
}

void WriteBatch::commit() {
  if (open_) {
    Connection& connection = lease_.connection();
    Pool::Clock::time_point earliest = Pool::Clock::time_point::max();
    for (std::size_t i = firstOpenRow_; i < rows_.size(); ++i)
      earliest = std::min(earliest, rows_[i].deadline);
    const Pool::Clock::time_point bound = std::max(Pool::Clock::now() + kLeastCommitWait, earliest);
    Status committed;
    if (rows_.size() == firstOpenRow_) {
      // Every write of the batch failed: there is nothing to commit.
      (void)connection.exec("ROLLBACK");
    } else {
      // This process's readers finish and new ones wait, so that the commit's exclusive lock
      // meets only other processes' locks, for what the bound leaves.
      const Pool::Clock::time_point holding = Pool::Clock::now();
      Result<GatePass> alone = pool_.holdOffReaders(bound);
      if (alone.ok()) {
        connection.beginUse(
            std::chrono::duration_cast<std::chrono::milliseconds>(bound - Pool::Clock::now()));
        committed = connection.exec("COMMIT");
        connection.endUse();
      } else {
        committed = alone.status();
      }
      // A failed commit leaves the transaction open; nothing of it may stay.
      if (!committed.ok()) (void)connection.exec("ROLLBACK");
      // New readers queue from the moment the writer does, even while it waits.
      readersHeldOff_ = Pool::Clock::now() - holding;
    }
    end(committed);
  }
  for (Row& row : rows_) {
    if (row.settled) std::exchange(row.settled, nullptr)(row.outcome);
  }
}

std::size_t WriteBatch::committedRows() const {
  return static_cast<std::size_t>(
      std::count_if(rows_.begin(), rows_.end(), [](const Row& row) { return row.outcome.ok(); }));
}

}  // namespace store::sqlite
