// src/store/workers.h
// The database workers: a few threads that run requests' store work taken from a queue. A
// reader takes what is waiting, up to a cap, as one batch and runs its requests one after
// another inside one read transaction; the writer, apart from them so that a write waiting on
// another process's lock never holds up a read, takes the writes waiting as one batch too and
// commits their rows together, then lets the reads that wait have their turn before it holds
// readers off again; on a server that shares its syncs among concurrent commits, a few
// writers commit their batches side by side. What a batch does on the database (its
// transaction, its connection) is the backend's: each worker thread has a BatchRunner of its
// own (store/backend.h). Safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "store/backend.h"
#include "store/handle.h"
#include "store/job.h"

namespace store {

class Workers {
 public:
  // The time the workers' scheduling rules read (the backlog, a spare's idle time, a batch's
  // time, the readers' turn, the watches) and their timed waits: the steady clock, unless a
  // test drives its own. A job's bound stays on the steady clock, as the store's waits do.
  // Shared by the workers' threads.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual store::Clock::time_point now() const = 0;
    // Waits on `wake`, which `lock` guards, until `done` holds (true) or `deadline` has passed
    // on this clock (false, `done` still false); `done` runs with the lock held.
    virtual bool waitUntil(base::MutexLock& lock, std::condition_variable& wake,
                           store::Clock::time_point deadline,
                           const std::function<bool()>& done) const = 0;
    static const Clock& steady();
  };

  // The workers' tuned numbers.
  struct Options {
    std::size_t readers = 2;
    // Threads that each take the writes waiting as one batch, at least one. More than one only
    // for a backend whose batches may commit side by side, each on a connection of its own,
    // such as a database server that shares the disk's syncs among concurrent commits: while
    // one batch's commit waits for its sync, the next is stored beside it. SQLite's file takes
    // one writer at a time, and its writer shares the syncs itself.
    std::size_t writers = 1;
    std::size_t maxBatch = 16;  // A batch's read transaction holds off other processes' commits.
    // Readers beyond `readers` that join in only while reads are long ones and the oldest
    // waiting has waited longer than `backlog` or two reads' time: long reads, such as a
    // large list, then spread over more cores, while short ones, however long they wait, stay
    // on the few readers and do not meet each other in SQLite's locking.
    // A spare's thread starts as reads back up and ends once it has waited `spareIdle` for a
    // backlog: only a thread's end gives back the blocks the allocator caches for it.
    std::size_t spareReaders = 0;
    std::chrono::microseconds backlog{2000};
    std::chrono::milliseconds spareIdle{2000};
    // What a read batch may take: as many reads as recent ones took this long, and a batch
    // that has run longer gives the reads it has not begun back to the queue, for idle
    // readers to take beside it, and hands back the answers it has. Long reads, such as large
    // lists, would otherwise run one after another on one reader while the others idle.
    std::chrono::microseconds batchTime{1000};
    // A read is a long one when it takes batchTime / longReadPart or more.
    std::int64_t longReadPart = 4;
    // The recent time a read takes moves 1 / readTimeWeight of the way to each batch's.
    std::int64_t readTimeWeight = 8;
    // Writes committed together at most. Nothing waits for a batch to fill: it is whatever
    // is waiting as the writer comes free.
    std::size_t maxWriteBatch = 256;
    // The readers' turn: a commit shuts this process's readers out for its syncs, and a
    // writer that committed again as soon as a completion waits would leave reads only the
    // gaps between, each client one read per commit. After a commit the reads under way may
    // run for readersShare times as long as readers were held off for it, never longer than
    // longestTurn (far within the bound of the completions waiting meanwhile, which join the
    // next batch); the writer looks whether they are through every turnPoll, so that the
    // readers' path carries no extra wake-up.
    std::int64_t readersShare = 2;
    std::chrono::milliseconds longestTurn{100};
    std::chrono::microseconds turnPoll{50};
    // How long a reader, or the writer, that has run out of jobs watches for the next before
    // it sleeps, since a hand-over to a sleeping thread costs a wake-up; zero: it sleeps at
    // once. A reader keeps its connection through the watch. The writer watches longer: the
    // next completion of a client comes a round trip after its answer, which the loop's
    // wake-up and the client's make longer than a read's. No watch where spinning is not
    // allowed (base::allowSpinning).
    std::chrono::microseconds readsWatch{100};
    std::chrono::microseconds writesWatch{300};
    // Called on a reader's thread before the first read of each batch runs, and after its
    // last, before any of its answers is handed back (such as to write the batch's log lines
    // together). Either may be empty.
    std::function<void()> beforeReads = nullptr;
    std::function<void()> afterReads = nullptr;
    // Outlives the workers; the steady clock when null.
    const Clock* clock = nullptr;
  };

  // Starts the threads. `db` outlives the workers.
  Workers(Handle& db, Options options);
  // Runs what is queued, then stops the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `job`; wakes a worker only when one is waiting. The queue holds at most one job
  // per connection of the caller's, which bounds it.
  void submit(Job job);

  // Figures for tests and benchmarks.
  struct Figures {
    std::uint64_t batches = 0;       // Read batches run.
    std::uint64_t reads = 0;         // Read jobs run, in batches or not.
    std::uint64_t writes = 0;        // Write jobs run.
    std::uint64_t writeBatches = 0;  // Write batches run, each with at most one commit.
    std::uint64_t rowsCommitted = 0;
    std::uint64_t turnsWaited = 0;  // Commits after which the writer waited for reads.
    std::size_t largestWriteBatch = 0;
    std::uint64_t expired = 0;       // Jobs whose bound ran out before they were run.
    std::uint64_t spareBatches = 0;  // Read batches run by spare readers.
    std::uint64_t sparesStarted = 0;
    std::uint64_t sparesEnded = 0;  // Joined after their idle time ran out.
    std::uint64_t requeued = 0;     // Reads given back to the queue by a batch that ran long.
    std::size_t largestBatch = 0;
  };
  Figures figures() const;

 private:
  enum class Role { kReader, kSpareReader, kWriter };
  struct Queue {
    std::deque<Job> jobs;
    std::size_t sleeping = 0;        // Workers waiting for jobs.
    std::size_t sparesSleeping = 0;  // Spare readers waiting for a backlog.
  };
  // What a worker that has just run out of jobs watches for a moment before it sleeps.
  struct Watch {
    std::atomic<std::size_t> queued{0};    // Jobs in the queue.
    std::atomic<std::size_t> watchers{0};  // Workers watching: a job needs no wake-up.
  };

  void serve(Role role);
  // Takes up to maxBatch jobs of the role's queue into `batch`; false once stopped and
  // drained. A spare reader takes them only from a backlog, and gets false once it has
  // waited spareIdle for one. A reader may instead join the spares that ended, and return
  // true with no jobs. `watched`: the worker has just watched for jobs, and sleeps at once.
  bool takeBatch(Role role, std::vector<Job>& batch, bool watched) TALLY_EXCLUDES(mu_);
  // Takes the next batch of reads for a reader that has just run one, without waiting:
  // false when no read waits, or, for a spare reader, when the reads do not back up.
  bool takeMoreReads(Role role, std::vector<Job>& batch) TALLY_EXCLUDES(mu_);
  // Moves up to a batch of the role's waiting jobs (there are some) into `batch`, counting
  // them; true when a spare reader should be woken for what is left.
  bool moveJobs(Role role, std::vector<Job>& batch) TALLY_REQUIRES(mu_);
  // Whether to wake a spare for a backlog: false when none waits, after starting one if
  // fewer than spareReaders run.
  bool callSpare(store::Clock::time_point now) TALLY_REQUIRES(mu_);
  // Watches `watch` until a job is queued or `moment` has passed.
  void watchBeforeSleeping(Watch& watch, std::chrono::microseconds moment) const;
  // Whether the oldest waiting read has waited past the backlog bound.
  bool backlogged(store::Clock::time_point now) const TALLY_REQUIRES(mu_);
  // Whether reads are long ones and back up: what brings in a spare reader.
  bool spareWanted(store::Clock::time_point now) const TALLY_REQUIRES(mu_);
  // The recent time a read takes, and whether that makes reads long ones (longReadPart).
  std::chrono::nanoseconds readTime() const;
  bool readsAreLong() const;
  // What a runner is lent for a batch of reads: the batch-time rule, the workers' clock and
  // the reads' recent time.
  class Pace;
  static std::vector<Job*> pointersTo(std::vector<Job>& batch);
  // Runs the batch's reads on `runner`; returns how many of them it gave back to the queue
  // (see requeueReads), which are neither run nor handed back. When the runner keeps its
  // connection, takes the reads that wait meanwhile into `next`, and sets `keeps`.
  std::size_t runReads(Role role, BatchRunner& runner, std::vector<Job>& batch,
                       std::vector<Job>& next, bool& keeps);
  // How many reads fit in batchTime at the recent time a read takes; updating that time.
  std::size_t readsForBatchTime() const;
  void noteReadTime(store::Clock::duration elapsed, std::size_t reads);
  // Puts `jobs` back at the head of the read queue, in their order, and wakes readers for them.
  void requeueReads(std::span<Job* const> jobs) TALLY_EXCLUDES(mu_);
  // Runs the batch's writes on `runner`, settled before any is handed back. Returns how long
  // the commit held this process's readers off.
  store::Clock::duration runWrites(BatchRunner& runner, std::vector<Job>& batch);
  // Waits while reads are under way, for at most readersShare times `heldOff` and never
  // longer than longestTurn.
  void giveReadersTurn(store::Clock::duration heldOff);
  void handBack(std::vector<Job>& batch);

  Backend& backend_;
  const Options options_;
  const Clock& clock_;
  mutable base::Mutex mu_;
  Queue reads_ TALLY_GUARDED_BY(mu_);
  Queue writes_ TALLY_GUARDED_BY(mu_);
  Watch readsWatch_;
  Watch writesWatch_;
  // Read jobs submitted and not yet run: while there are, the writer gives them their turn.
  std::atomic<std::size_t> readsUnderWay_{0};
  std::condition_variable readsWake_;   // Jobs for the readers, or the stop.
  std::condition_variable sparesWake_;  // A backlog for the spare readers, or the stop.
  std::condition_variable writesWake_;  // Jobs for the writers, or the stop.
  bool stopping_ TALLY_GUARDED_BY(mu_) = false;
  Figures figures_ TALLY_GUARDED_BY(mu_);
  // A moving average of the time a read takes, in nanoseconds; 0 until a batch has run.
  std::atomic<std::int64_t> readNanos_{0};
  std::vector<std::thread> threads_;  // The readers and the writers.
  struct Spare {
    std::thread thread;  // Not joinable while the slot is free.
    bool ended = false;  // Ended, waiting for a reader to join it.
  };
  std::vector<Spare> spares_ TALLY_GUARDED_BY(mu_);
  std::size_t sparesEnded_ TALLY_GUARDED_BY(mu_) = 0;
};

}  // namespace store
