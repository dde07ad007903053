// src/store/backend.h
// What a store is below the handle: the handlers' calls (prepare, query, whenCommitted) and
// what it does with the database workers' batches. The workers decide which jobs run
// together and when (store/workers.h); a backend decides how a batch meets its database.
// Implemented by the SQLite file (store/sqlite) and by a PostgreSQL server (store/postgres).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "store/handle.h"
#include "store/job.h"
#include "store/status.h"

namespace store {

// A statement compiled for one request (see PreparedStatement).
class PreparedStatement::Impl {
 public:
  virtual ~Impl() = default;
  virtual Status queryRow(std::span<const Param> params, std::span<const Dest> dests) = 0;
  virtual Result<ExecResult> execute(std::span<const Param> params) = 0;
  // Closing a second time does nothing.
  virtual void close() = 0;
};

// Rows of one query (see ResultSet).
class ResultSet::Impl {
 public:
  virtual ~Impl() = default;
  virtual bool next() = 0;
  virtual Status scan(std::span<const Dest> dests) = 0;
  virtual const Status& err() const = 0;
  // Releasing a second time does nothing.
  virtual void release() = 0;
};

// The connections a backend holds, for the metrics page, tests and benchmarks.
struct ConnectionFigures {
  std::size_t open = 0;  // In use or idle.
  std::size_t idle = 0;
  std::uint64_t opened = 0;   // Ever, successfully.
  std::uint64_t retired = 0;  // Closed because they could no longer serve (a file replaced,
                              // a server lost or demoted).
};

// What the workers lend a backend for one batch of reads: their pace.
class ReadPace {
 public:
  virtual ~ReadPace() = default;
  // Whether a batch whose reads began at `started` (on the workers' clock) and that has run
  // `ran` of them may begin another; always true for the first.
  virtual bool mayRunMore(Clock::time_point started, std::size_t ran) const = 0;
  // The workers' clock, which `started` is read from.
  virtual Clock::time_point now() const = 0;
  // `reads` reads took `elapsed` together: what sizes later batches.
  virtual void noteReadTime(Clock::duration elapsed, std::size_t reads) = 0;
};

struct ReadsRun {
  // Jobs of the batch the backend did not begin, in their order: the workers give them back
  // to the head of the queue, for idle readers to take. Neither run nor handed back.
  std::vector<Job*> notRun;
  // The backend keeps a connection for this worker's next batch: the workers take the reads
  // waiting now into that batch, watch for more before the worker sleeps, and call idle()
  // when none comes.
  bool keepsConnection = false;
};

struct WritesRun {
  std::size_t rowsCommitted = 0;
  // How long the commit held this process's readers off (the workers then give the reads
  // under way their turn); zero when readers are never held off.
  Clock::duration readersHeldOff{};
};

// One worker thread's side of a backend: made for that thread, used by it only. Each job is
// run through its `work`, with its store calls bound to the job's deadline(); a job whose
// deadline has passed is run with each store call failing as a wait that ran out does.
class BatchRunner {
 public:
  virtual ~BatchRunner() = default;

  // Runs the read jobs of `jobs`, in their order of arrival, but those it gives back in
  // ReadsRun::notRun; `pace` says when a batch has run long enough.
  virtual ReadsRun runReads(std::span<Job* const> jobs, ReadPace& pace) = 0;

  // Runs the write jobs of `jobs`, in their order of arrival, and stores their rows together:
  // by return every row's outcome is settled (the answers waiting on whenCommitted called).
  virtual WritesRun runWrites(std::span<Job* const> jobs) = 0;

  // The worker has no more jobs and goes to sleep: what the runner kept from one batch to the
  // next (a connection, say) goes back.
  virtual void idle() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The handle's calls (see Handle); on a worker, bound to the job it runs.
  virtual Result<PreparedStatement> prepare(std::string_view sql) = 0;
  virtual Result<ResultSet> query(std::string_view sql) = 0;
  virtual void whenCommitted(std::function<void(const Status&)> settled) = 0;

  virtual ConnectionFigures connectionFigures() const = 0;

  enum class Role { kReader, kWriter };
  // The runner for one worker thread of `role`; spare readers are readers. Safe to call from
  // any thread.
  virtual std::unique_ptr<BatchRunner> batchRunner(Role role) = 0;
};

}  // namespace store
