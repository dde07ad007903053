// src/store/workers.cc
#include "store/workers.h"

#include <algorithm>
#include <system_error>
#include <utility>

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
  const store::Clock::time_point now = store::Clock::now();
  for (std::size_t i = from; i < batch.size(); ++i)
    observed.queueWait.observe(
        static_cast<std::uint64_t>(std::chrono::nanoseconds(now - batch[i].arrived).count()));
}

class SteadyClock final : public Workers::Clock {
 public:
  store::Clock::time_point now() const override { return store::Clock::now(); }
  bool waitUntil(base::MutexLock& lock, std::condition_variable& wake,
                 store::Clock::time_point deadline,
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
    : backend_(db.backend()),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : Clock::steady()),
      spares_(options_.spareReaders) {
  const std::size_t writers = std::max<std::size_t>(1, options_.writers);
  threads_.reserve(options_.readers + writers);
  for (std::size_t i = 0; i < options_.readers; ++i)
    threads_.emplace_back([this] { serve(Role::kReader); });
  for (std::size_t i = 0; i < writers; ++i) threads_.emplace_back([this] { serve(Role::kWriter); });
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

bool Workers::backlogged(store::Clock::time_point now) const {
  // Long reads (such as large lists) back up sooner: after two of them, when that is
  // shorter than the usual bound, since a core that could run one meanwhile sits idle.
  const store::Clock::duration bound =
      readsAreLong() ? std::min<store::Clock::duration>(options_.backlog, 2 * readTime())
                     : store::Clock::duration(options_.backlog);
  return !reads_.jobs.empty() && now - reads_.jobs.front().arrived >= bound;
}

bool Workers::spareWanted(store::Clock::time_point now) const {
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

bool Workers::callSpare(store::Clock::time_point now) {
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
  const store::Clock::time_point bound = store::Clock::now();
  for (const Job& job : batch) figures_.expired += job.deadline() <= bound ? 1 : 0;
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

class Workers::Pace final : public ReadPace {
 public:
  explicit Pace(Workers& workers) : workers_(workers) {}
  bool mayRunMore(store::Clock::time_point started, std::size_t ran) const override {
    return ran == 0 || workers_.clock_.now() - started < workers_.options_.batchTime;
  }
  store::Clock::time_point now() const override { return workers_.clock_.now(); }
  void noteReadTime(store::Clock::duration elapsed, std::size_t reads) override {
    workers_.noteReadTime(elapsed, reads);
  }

 private:
  Workers& workers_;
};

void Workers::serve(Role role) {
  const std::unique_ptr<BatchRunner> runner =
      backend_.batchRunner(role == Role::kWriter ? Backend::Role::kWriter : Backend::Role::kReader);
  std::vector<Job> batch;
  std::vector<Job> next;
  // The runner holds its connection from one batch of reads to the next, and through the
  // watch after the last.
  bool keeps = false;
  bool watched = false;
  while (takeBatch(role, batch, std::exchange(watched, false))) {
    if (role == Role::kWriter) {
      const store::Clock::duration heldOff = runWrites(*runner, batch);
      handBack(batch);
      giveReadersTurn(heldOff);
      batch.clear();
      continue;
    }
    while (!batch.empty()) {
      if (options_.beforeReads) options_.beforeReads();
      // Reads given back are still under way: whoever runs them counts them off.
      const std::size_t givenBack = runReads(role, *runner, batch, next, keeps);
      if (options_.afterReads) options_.afterReads();
      readsUnderWay_.fetch_sub(batch.size() - givenBack, std::memory_order_release);
      handBack(batch);
      batch.clear();
      std::swap(batch, next);
      if (batch.empty() && keeps) {
        // Out of reads: the connection stays with this reader through its watch, for the
        // next batch that comes within it, and goes back only if none does.
        if (role != Role::kSpareReader) watchBeforeSleeping(readsWatch_, options_.readsWatch);
        if (!takeMoreReads(role, batch)) {
          runner->idle();
          keeps = false;
          watched = true;
        }
      }
    }
  }
}

void Workers::giveReadersTurn(store::Clock::duration heldOff) {
  if (heldOff <= store::Clock::duration::zero()) return;
  const store::Clock::time_point until =
      clock_.now() +
      std::min<store::Clock::duration>(heldOff * options_.readersShare, options_.longestTurn);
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

std::vector<Job*> Workers::pointersTo(std::vector<Job>& batch) {
  std::vector<Job*> jobs;
  jobs.reserve(batch.size());
  for (Job& job : batch) jobs.push_back(&job);
  return jobs;
}

std::size_t Workers::runReads(Role role, BatchRunner& runner, std::vector<Job>& batch,
                              std::vector<Job>& next, bool& keeps) {
  const std::vector<Job*> jobs = pointersTo(batch);
  Pace pace(*this);
  ReadsRun run = runner.runReads(jobs, pace);
  keeps = run.keepsConnection;
  if (!run.notRun.empty()) requeueReads(run.notRun);
  // The reads waiting now, or coming within the reader's watch, run on the kept connection.
  if (keeps) takeMoreReads(role, next);
  return run.notRun.size();
}

std::size_t Workers::readsForBatchTime() const {
  const std::int64_t perRead = readNanos_.load(std::memory_order_relaxed);
  if (perRead == 0) return options_.maxBatch;
  const std::int64_t budget = std::chrono::nanoseconds(options_.batchTime).count();
  return static_cast<std::size_t>(std::max<std::int64_t>(1, budget / perRead));
}

void Workers::noteReadTime(store::Clock::duration elapsed, std::size_t reads) {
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

store::Clock::duration Workers::runWrites(BatchRunner& runner, std::vector<Job>& batch) {
  const WritesRun run = runner.runWrites(pointersTo(batch));
  if (run.rowsCommitted > 0) {
    base::MutexLock lock(mu_);
    figures_.rowsCommitted += run.rowsCommitted;
  }
  return run.readersHeldOff;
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
