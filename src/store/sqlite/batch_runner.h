// src/store/sqlite/batch_runner.h
// What a database worker's batch does on the SQLite file: a batch of reads runs in one read
// transaction on one connection, kept from one batch to the next while reads keep coming; a
// batch of writes shares one transaction and one commit (see WriteBatch). A batch that cannot
// begin under another program's lock, or has no connection, answers each request as it
// would be answered alone. Used by one worker thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "store/backend.h"
#include "store/sqlite/pool.h"
#include "store/sqlite/write_batch.h"

namespace store::sqlite {

class FileBatchRunner final : public BatchRunner {
 public:
  explicit FileBatchRunner(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  FileBatchRunner(const FileBatchRunner&) = delete;
  FileBatchRunner& operator=(const FileBatchRunner&) = delete;
  ~FileBatchRunner() override { idle(); }

  // Runs the reads on the connection kept from the last batch when it still serves. When it
  // has run them all it keeps its connection, out of the pool, for the next batch.
  ReadsRun runReads(std::span<Job* const> jobs, ReadPace& pace) override;
  WritesRun runWrites(std::span<Job* const> jobs) override;
  // Gives the kept connection back to the pool.
  void idle() override;

 private:
  // Answers the jobs of `left` whose bound has run out and drops them; then takes a lease
  // with `access`, offering the pool the kept connection (see Pool::take), waiting no longer
  // than the earliest bound of the rest. Nothing when no job is left; the kept connection is
  // the pool's either way.
  std::optional<Result<Lease>> takeForBatch(std::vector<Job*>& left, Gate::Access access);
  // After the batch's read transaction could not begin under another program's lock: runs
  // on `lease`, outside a transaction, and drops from `left` every job whose bound has run
  // out, or has too little left to wait for the lock again.
  void runLockedOut(std::vector<Job*>& left, const Lease& lease);
  // Runs `job` bound to its own deadline and, for reads, to the batch's connection; for
  // writes, to the batch's transaction too.
  void runOne(Job& job, const Lease* batch, WriteBatch* writes = nullptr);

  const std::shared_ptr<Pool> pool_;
  // Held from one batch of reads to the next, and through the worker's watch after the last.
  std::shared_ptr<Connection> kept_;
};

}  // namespace store::sqlite
