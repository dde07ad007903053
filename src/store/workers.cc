// src/store/workers.cc
#include "store/workers.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <sqlite3.h>

#include "base/heap.h"
#include "base/spin_wait.h"
#include "metrics/tally_metrics.h"

namespace store {
namespace {

// Notes in the metrics the jobs of `batch` from `from` on, just taken as one batch: its size
// and each job's wait in the queue. After the queue's lock is given up, which it need not hold.
void noteTaken(bool reader, const std::vector<Job>& batch, std::size_t from) {
  metrics::StoreFigures& observed = metrics::storeFigures();
  (reader ? observed.readBatchSize : observed.writeBatchSize).observe(batch.size() - from);
  const Pool::Clock::time_point now = Pool::Clock::now();
  for (std::size_t i = from; i < batch.size(); ++i)
    observed.queueWait.observe(
        static_cast<std::uint64_t>(std::chrono::nanoseconds(now - batch[i].arrived).count()));
}

Pool::Clock::time_point deadlineOf(const Job& job) {
  return job.arrived + Connection::kBusyTimeout;
}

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

class SteadyClock final : public Workers::Clock {
 public:
  Pool::Clock::time_point now() const override { return Pool::Clock::now(); }
  bool waitUntil(base::MutexLock& lock, std::condition_variable& wake,
                 Pool::Clock::time_point deadline,
                 const std::function<bool()>& done) const override {
    return lock.waitUntil(wake, deadline, done);
  }
};

}  // namespace

const Workers::Clock& Workers::Clock::steady() {
  static const SteadyClock clock;
  return clock;
}

Workers::Workers(Handle& db, Options options)
    : pool_(db.pool_),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : Clock::steady()),
      spares_(options_.spareReaders) {
  threads_.reserve(options_.readers + 1);
  for (std::size_t i = 0; i < options_.readers; ++i)
    threads_.emplace_back([this] { serve(Role::kReader); });
  threads_.emplace_back([this] { serve(Role::kWriter); });
}

Workers::~Workers() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  readsWake_.notify_all();
  sparesWake_.notify_all();
  writesWake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  // No spare starts or ends for idleness once stopping: what the slots hold is all there is.
  std::vector<std::thread> spares;
  {
    base::MutexLock lock(mu_);
    for (Spare& spare : spares_)
      if (spare.thread.joinable()) spares.push_back(std::move(spare.thread));
  }
  for (std::thread& thread : spares) thread.join();
}

void Workers::submit(Job job) {
  const bool reader = job.kind == Job::Kind::kRead;
  bool wake = false;
  bool wakeSpare = false;
  if (reader) readsUnderWay_.fetch_add(1, std::memory_order_release);
  {
    base::MutexLock lock(mu_);
    Queue& queue = reader ? reads_ : writes_;
    queue.jobs.push_back(std::move(job));
    Watch& watch = reader ? readsWatch_ : writesWatch_;
    const std::size_t queued = watch.queued.fetch_add(1, std::memory_order_release) + 1;
    // A worker that is busy takes the job with its next batch, and one that watches takes it
    // at once: no wake-up for either, unless more wait than the watching ones take.
    const std::size_t watchersTake =
        watch.watchers.load(std::memory_order_acquire) *
        (reader ? std::min(options_.maxBatch, readsForBatchTime()) : options_.maxWriteBatch);
    wake = queue.sleeping > 0 && queued > watchersTake;
    wakeSpare = reader && !wake && reads_.sparesSleeping > 0 && spareWanted(clock_.now());
  }
  if (wake) (reader ? readsWake_ : writesWake_).notify_one();
  if (wakeSpare) sparesWake_.notify_one();
}

Workers::Figures Workers::figures() const {
  base::MutexLock lock(mu_);
  return figures_;
}

bool Workers::backlogged(Pool::Clock::time_point now) const {
  // Long reads (such as large lists) back up sooner: after two of them, when that is
  // shorter than the usual bound, since a core that could run one meanwhile sits idle.
  const Pool::Clock::duration bound =
      readsAreLong() ? std::min<Pool::Clock::duration>(options_.backlog, 2 * readTime())
                     : Pool::Clock::duration(options_.backlog);
  return !reads_.jobs.empty() && now - reads_.jobs.front().arrived >= bound;
}

bool Workers::spareWanted(Pool::Clock::time_point now) const {
  // Only long reads bring in spare readers. Short ones that wait are waiting for the
  // readers' cores, which the machine has given to others for a moment, not for more
  // readers: more meet in SQLite's locking, and spares' batches open connections past the
  // idle limit.
  return readsAreLong() && backlogged(now);
}

std::chrono::nanoseconds Workers::readTime() const {
  return std::chrono::nanoseconds(readNanos_.load(std::memory_order_relaxed));
}

bool Workers::readsAreLong() const {
  return readTime() * options_.longReadPart >= options_.batchTime;
}

bool Workers::callSpare(Pool::Clock::time_point now) {
  if (!spareWanted(now)) return false;
  if (reads_.sparesSleeping > 0) return true;
  if (stopping_) return false;
  for (Spare& spare : spares_) {
    if (spare.thread.joinable() && !spare.ended) continue;
    if (spare.ended) {
      // A spare that ended for idleness frees its slot only once joined, which a reader does
      // when it next finds no work: a backlog that comes first takes the slot now. The thread
      // has returned, or is returning without the lock.
      spare.thread.join();
      spare.ended = false;
      --sparesEnded_;
      ++figures_.sparesEnded;
    }
    // Started by a worker, never by the caller of submit: an event loop does not wait for
    // a thread to start. One that cannot start now leaves the backlog to those running.
    try {
      spare.thread = std::thread([this] { serve(Role::kSpareReader); });
      ++figures_.sparesStarted;
    } catch (const std::system_error&) {
    }
    return false;
  }
  return false;
}

void Workers::watchBeforeSleeping(Watch& watch, std::chrono::microseconds moment) const {
  if (moment.count() == 0 || !base::spinningAllowed()) return;
  if (watch.queued.load(std::memory_order_acquire) > 0) return;
  watch.watchers.fetch_add(1, std::memory_order_acq_rel);
  // A thread that this one has just woken, such as the event loop it handed answers to, may
  // be put on this core: it runs at once, in place of the watch, rather than after it.
  base::spinUntil(
      {.span = moment, .turnsPerYield = 1},
      [&watch] { return watch.queued.load(std::memory_order_acquire) > 0; },
      [this] { return clock_.now(); });
  watch.watchers.fetch_sub(1, std::memory_order_acq_rel);
}

bool Workers::takeBatch(Role role, std::vector<Job>& batch, bool watched) {
  if (role == Role::kWriter && !watched) watchBeforeSleeping(writesWatch_, options_.writesWatch);
  if (role == Role::kReader && !watched) watchBeforeSleeping(readsWatch_, options_.readsWatch);
  base::MutexLock lock(mu_);
  const bool reader = role != Role::kWriter;
  Queue& queue = reader ? reads_ : writes_;
  if (role == Role::kSpareReader) {
    ++queue.sparesSleeping;
    const bool called = clock_.waitUntil(
        lock, sparesWake_, clock_.now() + options_.spareIdle,
        [&]() TALLY_REQUIRES(mu_) { return spareWanted(clock_.now()) || stopping_; });
    --queue.sparesSleeping;
    if (!called) {
      // The thread ends, and its cache in the allocator with it; a reader joins it. Jobs
      // queued meanwhile are the readers' own.
      for (Spare& spare : spares_)
        spare.ended |= spare.thread.get_id() == std::this_thread::get_id();
      ++sparesEnded_;
      lock.unlock();
      readsWake_.notify_one();
      return false;
    }
  } else {
    const bool joins = role == Role::kReader;
    ++queue.sleeping;
    lock.wait(reader ? readsWake_ : writesWake_, [&]() TALLY_REQUIRES(mu_) {
      return !queue.jobs.empty() || stopping_ || (joins && sparesEnded_ > 0);
    });
    --queue.sleeping;
    if (joins && queue.jobs.empty() && sparesEnded_ > 0) {
      std::vector<std::thread> ended;
      for (Spare& spare : spares_) {
        if (!std::exchange(spare.ended, false)) continue;
        ended.push_back(std::move(spare.thread));
      }
      figures_.sparesEnded += ended.size();
      sparesEnded_ = 0;
      lock.unlock();
      for (std::thread& thread : ended) thread.join();
      // The blocks their caches held are free now, scattered through pages the last flood
      // of connections used: only a trim gives those pages back.
      base::trimHeaps();
      return true;
    }
  }
  if (queue.jobs.empty()) return false;
  const std::size_t before = batch.size();
  const bool wakeSpare = moveJobs(role, batch);
  lock.unlock();
  if (wakeSpare) sparesWake_.notify_one();
  noteTaken(reader, batch, before);
  return true;
}

bool Workers::takeMoreReads(Role role, std::vector<Job>& batch) {
  if (readsWatch_.queued.load(std::memory_order_acquire) == 0) return false;
  base::MutexLock lock(mu_);
  if (reads_.jobs.empty()) return false;
  if (role == Role::kSpareReader && !spareWanted(clock_.now())) return false;
  const std::size_t before = batch.size();
  const bool wakeSpare = moveJobs(role, batch);
  lock.unlock();
  if (wakeSpare) sparesWake_.notify_one();
  noteTaken(true, batch, before);
  return true;
}

bool Workers::moveJobs(Role role, std::vector<Job>& batch) {
  const bool reader = role != Role::kWriter;
  Queue& queue = reader ? reads_ : writes_;
  std::size_t n = std::min(queue.jobs.size(), reader ? options_.maxBatch : options_.maxWriteBatch);
  if (reader) n = std::min(n, readsForBatchTime());
  if (reader && backlogged(clock_.now())) {
    // Reads that back up are long ones: a full batch would run them one after another on
    // this reader while others wait for work, so the backlog is shared among all readers.
    const std::size_t readers = options_.readers + options_.spareReaders;
    n = std::min(n, (queue.jobs.size() + readers - 1) / readers);
  }
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue.jobs.front()));
    queue.jobs.pop_front();
  }
  (reader ? readsWatch_ : writesWatch_).queued.fetch_sub(n, std::memory_order_release);
  // A job's bound is on the steady clock, as SQLite's own waits are.
  const Pool::Clock::time_point bound = Pool::Clock::now();
  for (const Job& job : batch) figures_.expired += deadlineOf(job) <= bound ? 1 : 0;
  if (reader) {
    ++figures_.batches;
    figures_.spareBatches += role == Role::kSpareReader ? 1 : 0;
    figures_.reads += n;
    figures_.largestBatch = std::max(figures_.largestBatch, n);
  } else {
    ++figures_.writeBatches;
    figures_.writes += n;
    figures_.largestWriteBatch = std::max(figures_.largestWriteBatch, n);
  }
  // What is left may already be a backlog: a spare reader takes it beside this one.
  return reader && callSpare(clock_.now());
}

void Workers::serve(Role role) {
  std::vector<Job> batch;
  std::vector<Job> next;
  // Held from one batch of reads to the next, and through the watch after the last.
  std::shared_ptr<Connection> kept;
  bool watched = false;
  while (takeBatch(role, batch, std::exchange(watched, false))) {
    if (role == Role::kWriter) {
      const Pool::Clock::duration heldOff = runWrites(batch);
      handBack(batch);
      giveReadersTurn(heldOff);
      batch.clear();
      continue;
    }
    while (!batch.empty()) {
      if (options_.beforeReads) options_.beforeReads();
      // Reads given back are still under way: whoever runs them counts them off.
      const std::size_t givenBack = runReads(role, batch, next, kept);
      if (options_.afterReads) options_.afterReads();
      readsUnderWay_.fetch_sub(batch.size() - givenBack, std::memory_order_release);
      handBack(batch);
      batch.clear();
      std::swap(batch, next);
      if (batch.empty() && kept != nullptr) {
        // Out of reads: the connection stays with this reader through its watch, for the
        // next batch that comes within it, and goes back to the pool only if none does.
        if (role != Role::kSpareReader) watchBeforeSleeping(readsWatch_, options_.readsWatch);
        if (!takeMoreReads(role, batch)) {
          pool_->giveBackKept(std::exchange(kept, nullptr));
          watched = true;
        }
      }
    }
  }
}

void Workers::giveReadersTurn(Pool::Clock::duration heldOff) {
  if (heldOff <= Pool::Clock::duration::zero()) return;
  const Pool::Clock::time_point until =
      clock_.now() +
      std::min<Pool::Clock::duration>(heldOff * options_.readersShare, options_.longestTurn);
  // With no read under way the turn is over at once: a lone completion never waits here.
  bool waited = false;
  while (readsUnderWay_.load(std::memory_order_acquire) > 0 && clock_.now() < until) {
    std::this_thread::sleep_for(options_.turnPoll);
    waited = true;
  }
  if (waited) {
    base::MutexLock lock(mu_);
    ++figures_.turnsWaited;
  }
}

void Workers::runOne(Job& job, const Lease* batch, WriteBatch* writes) {
  if (writes != nullptr) writes->nextJob();
  Binding binding(*pool_, deadlineOf(job), batch, writes);
  try {
    job.work();
  } catch (...) {
    // The caller's work reports its own failures; nothing here could answer for it.
  }
}

std::optional<Result<Lease>> Workers::takeForBatch(std::vector<Job*>& left, Gate::Access access,
                                                   std::shared_ptr<Connection> kept) {
  // A job whose bound ran out here met no lock of the file: it waited for this process's own
  // turn, as a lone request waits at the pool's gate, and is answered as a wait there that
  // ran out is: each of its store calls fails "database is locked", its first, a prepare,
  // included. Its statements are not run: that would add work to a queue already behind,
  // and answer it later still. A write of it stores nothing. A job whose batch met another
  // program's lock had its turn, and is answered as it would be alone (runLockedOut).
  const Pool::Clock::time_point now = Pool::Clock::now();
  std::erase_if(left, [&](Job* job) {
    if (deadlineOf(*job) > now) return false;
    runOne(*job, nullptr);
    return true;
  });
  if (left.empty()) {
    if (kept != nullptr) pool_->giveBackKept(std::move(kept));
    return std::nullopt;
  }

  // The batch waits for the gate and for other processes' locks only as long as the job
  // that arrived first may: then that one is answered, and the rest try again.
  Pool::Clock::time_point earliest = deadlineOf(*left.front());
  for (const Job* job : left) earliest = std::min(earliest, deadlineOf(*job));
  Binding binding(*pool_, earliest);
  return pool_->take(access, std::move(kept));
}

std::vector<Job*> Workers::pointersTo(std::vector<Job>& batch) {
  std::vector<Job*> jobs;
  jobs.reserve(batch.size());
  for (Job& job : batch) jobs.push_back(&job);
  return jobs;
}

std::size_t Workers::runReads(Role role, std::vector<Job>& batch, std::vector<Job>& next,
                              std::shared_ptr<Connection>& kept) {
  std::vector<Job*> left = pointersTo(batch);
  while (!left.empty()) {
    std::optional<Result<Lease>> taken =
        takeForBatch(left, Gate::Access::kShared, std::exchange(kept, nullptr));
    if (!taken) return 0;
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
      if (!left.empty()) kept = lease->keep();
      continue;
    }
    if (!begun.ok()) {
      // The file cannot be read at all now: each request meets the failure on its own, with
      // its own text, as it would alone.
      if (lease.ok()) lease->giveBack();
      for (Job* job : left) runOne(*job, nullptr);
      return 0;
    }
    const Pool::Clock::time_point started = clock_.now();
    std::size_t ran = 0;
    while (ran < left.size() && (ran == 0 || clock_.now() - started < options_.batchTime))
      runOne(*left[ran++], &*lease);
    endRead(lease->connection());
    noteReadTime(clock_.now() - started, ran);
    if (ran < left.size()) {
      requeueReads(std::span(left).subspan(ran));
      return left.size() - ran;
    }
    // The reads waiting now, or coming within the reader's watch, run on this connection.
    // Returned and taken again, it could be the one closed past the idle limit when several
    // readers' batches end together, and the next batch would open another.
    kept = lease->keep();
    takeMoreReads(role, next);
    return 0;
  }
  return 0;
}

void Workers::runLockedOut(std::vector<Job*>& left, const Lease& lease) {
  // Alone, each of these requests would have had its turn and waited in SQLite for another
  // program's lock until its bound ran out. So it meets each store call as the file stands
  // now, on this connection, outside any transaction, with no time left to wait: a prepare
  // on a connection that has read the schema needs no lock and succeeds, while a step, a
  // scan or an insert fails "database is locked".
  // Running one takes a moment of SQLite's wait, which may leave the next with too little
  // of its bound to wait again: the jobs are looked at until none is left that has.
  const auto lockedOut = [&](Job* job) {
    if (deadlineOf(*job) > Pool::Clock::now() + kLeastLockWait) return false;
    runOne(*job, &lease);
    return true;
  };
  bool ran = true;
  while (ran) ran = std::erase_if(left, lockedOut) > 0;
}

std::size_t Workers::readsForBatchTime() const {
  const std::int64_t perRead = readNanos_.load(std::memory_order_relaxed);
  if (perRead == 0) return options_.maxBatch;
  const std::int64_t budget = std::chrono::nanoseconds(options_.batchTime).count();
  return static_cast<std::size_t>(std::max<std::int64_t>(1, budget / perRead));
}

void Workers::noteReadTime(Pool::Clock::duration elapsed, std::size_t reads) {
  // A read that ran past the batch's time (one that waited for another process's lock)
  // counts as just that long: the next batch takes one read either way, and a few short
  // ones bring the average down again.
  const std::int64_t budget = std::chrono::nanoseconds(options_.batchTime).count();
  const std::int64_t perRead = std::min(
      budget, std::chrono::nanoseconds(elapsed).count() / static_cast<std::int64_t>(reads));
  const std::int64_t average = readNanos_.load(std::memory_order_relaxed);
  readNanos_.store(average == 0 ? perRead : average + (perRead - average) / options_.readTimeWeight,
                   std::memory_order_relaxed);
}

void Workers::requeueReads(std::span<Job* const> jobs) {
  std::size_t wake = 0;
  bool wakeSpare = false;
  {
    base::MutexLock lock(mu_);
    for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) {
      reads_.jobs.push_front(std::move(**job));
      (*job)->finished = nullptr;  // Handed back by whoever runs it now.
    }
    readsWatch_.queued.fetch_add(jobs.size(), std::memory_order_release);
    figures_.reads -= jobs.size();
    figures_.requeued += jobs.size();
    if (readsWatch_.watchers.load(std::memory_order_acquire) == 0)
      wake = std::min(jobs.size(), reads_.sleeping);
    wakeSpare = callSpare(clock_.now());
  }
  for (std::size_t i = 0; i < wake; ++i) readsWake_.notify_one();
  if (wakeSpare) sparesWake_.notify_one();
}

Pool::Clock::duration Workers::runWrites(std::vector<Job>& batch) {
  std::vector<Job*> left = pointersTo(batch);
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
    base::MutexLock lock(mu_);
    figures_.rowsCommitted += writes.committedRows();
    return writes.readersHeldOff();
  }
  return {};
}

void Workers::handBack(std::vector<Job>& batch) {
  // What a job's work holds (the connection it answers, say) is let go before the job's
  // owner hears that it is done: the owner may end, and take with it what that held onto
  // refers to, as soon as it has.
  for (Job& job : batch) job.work = nullptr;
  // One delivery per hand-back, each with its jobs in their order of arrival.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    HandBack* const to = batch[i].handBack;
    if (!batch[i].finished) continue;
    if (to == nullptr) {
      std::exchange(batch[i].finished, nullptr)();
      continue;
    }
    std::vector<std::function<void()>> finished;
    for (std::size_t j = i; j < batch.size(); ++j) {
      if (batch[j].handBack == to && batch[j].finished)
        finished.push_back(std::exchange(batch[j].finished, nullptr));
    }
    to->deliver(std::move(finished));
  }
}

}  // namespace store
