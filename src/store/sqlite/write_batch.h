// src/store/sqlite/write_batch.h
// The transaction that the writer's batch of completions shares: begun by the batch's first
// write, each write in a savepoint of its own so that a refused row is undone alone, and one
// commit for every row. Answers wait for that commit: each row's outcome is settled after it.
// Used by the writer's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "store/handle.h"
#include "store/sqlite/connection.h"
#include "store/sqlite/pool.h"
#include "store/status.h"

namespace store::sqlite {

class WriteBatch {
 public:
  // `lease` holds the writers' gate and the batch's connection; both outlive the batch.
  WriteBatch(Pool& pool, const Lease& lease) : pool_(pool), lease_(lease) {}
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // The batch a write job on this thread runs in, or nullptr.
  static WriteBatch* current(const Pool& pool);

  // Runs `step` (the bound statement, run once and reset) in a savepoint of the batch's
  // transaction, begun first if none is open: SQLite waits there for another process's write
  // lock within the job's bound. A failed write leaves nothing of itself; a write whose job's
  // bound ran out is refused. On success the row waits for commit().
  Result<ExecResult> write(Pool::Clock::time_point deadline,
                           const std::function<Result<ExecResult>()>& step);

  // Keeps `settled` for the row the current job wrote last; called at once with ok when it
  // wrote none.
  void whenCommitted(std::function<void(const Status&)> settled);

  // Marks the start of the next job's work.
  void nextJob() { jobHasRow_ = false; }

  // Commits the open transaction, if any, once this process's readers are held off, waiting
  // no longer than the earliest bound of its rows allows; rolls back if that fails. Then
  // settles every row, in order, with its transaction's outcome.
  void commit();

  // After commit(): the rows stored.
  std::size_t committedRows() const;

  // After commit(): how long this process's readers were held off for it; zero when nothing
  // was committed.
  Pool::Clock::duration readersHeldOff() const { return readersHeldOff_; }

 private:
  struct Row {
    Pool::Clock::time_point deadline;
    std::function<void(const Status&)> settled;
    Status outcome;
  };
  // The open transaction ended with `outcome`: its rows share it.
  void end(const Status& outcome);

  Pool& pool_;
  const Lease& lease_;
  bool open_ = false;
  bool jobHasRow_ = false;
  std::size_t firstOpenRow_ = 0;  // The first row of the open transaction.
  Pool::Clock::duration readersHeldOff_{};
  std::vector<Row> rows_;
};

}  // namespace store::sqlite
