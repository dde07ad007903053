// bench/postgres_batch_bench.cc
// What pipelining a batch buys on PostgreSQL, in-process on a private server: a batch of 16
// logins through one reader's runner, against the same 16 one by one; then logins through
// the database workers with 1 to 8 readers under a closed loop of clients, to choose the
// readers' count. A and B alternate within each round; every figure is from the same run.
//   tally_postgres_batch_bench [rounds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cpu_count.h"
#include "base/thread_counts.h"
#include "handlers/queries.h"
#include "store/handle.h"
#include "store/postgres/backend.h"
#include "store/workers.h"
#include "support/postgres_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Role = store::Backend::Role;

class Pace final : public store::ReadPace {
 public:
  bool mayRunMore(Clock::time_point, std::size_t) const override { return true; }
  Clock::time_point now() const override { return Clock::now(); }
  void noteReadTime(Clock::duration, std::size_t) override {}
};

const char* const kNames[] = {"alice", "bob", "carol", "dave"};

// A login's store calls, as the handler makes them; counts the ones that found their row.
std::function<void()> login(store::Handle& db, const char* name,
                            std::atomic<std::uint64_t>& found) {
  return [&db, name, &found] {
    store::Result<store::PreparedStatement> lookup = db.prepare(handlers::kLookupUser);
    if (!lookup.ok()) return;
    std::string user, password, uid, role;
    const store::Param params[] = {std::string_view(name)};
    const store::Dest columns[] = {&user, &password, &uid, &role};
    if (lookup->queryRow(params, columns).ok()) found.fetch_add(1, std::memory_order_relaxed);
  };
}

// Microseconds per login over `batches` batches of `size` jobs each.
double runBatches(store::Handle& db, store::BatchRunner& runner, std::size_t size, int batches,
                  std::atomic<std::uint64_t>& found) {
  const Clock::time_point started = Clock::now();
  for (int b = 0; b < batches; ++b) {
    std::vector<store::Job> jobs(size);
    std::vector<store::Job*> pointers;
    for (std::size_t i = 0; i < size; ++i) {
      jobs[i].work = login(db, kNames[i % 4], found);
      pointers.push_back(&jobs[i]);
    }
    Pace pace;
    (void)runner.runReads(pointers, pace);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
  return us / static_cast<double>(size * static_cast<std::size_t>(batches));
}

// Logins a second through workers with `readers` readers and `clients` jobs always waiting.
double throughput(store::Handle& db, std::size_t readers, std::size_t spares, std::size_t clients,
                  std::chrono::milliseconds span) {
  std::atomic<std::uint64_t> found{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> outstanding{0};
  std::uint64_t done = 0;
  {
    store::Workers workers(db, {.readers = readers, .spareReaders = spares});
    std::function<void(std::size_t)> submit = [&](std::size_t client) {
      store::Job job;
      job.kind = store::Job::Kind::kRead;
      job.work = login(db, kNames[client % 4], found);
      job.finished = [&, client] {
        if (!stop.load(std::memory_order_relaxed)) {
          submit(client);
        } else {
          outstanding.fetch_sub(1);
        }
      };
      workers.submit(std::move(job));
    };
    outstanding = clients;
    for (std::size_t c = 0; c < clients; ++c) submit(c);
    std::this_thread::sleep_for(span / 5);  // Warm up: connections, caches.
    const std::uint64_t before = found.load();
    const Clock::time_point started = Clock::now();
    std::this_thread::sleep_for(span);
    done = found.load() - before;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    stop = true;
    while (outstanding.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return static_cast<double>(done) / seconds;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  support::PostgresServer::Options options;
  options.maxConnections = 64;
  support::PostgresServer server(options);
  store::Handle db(store::postgres::makeBackend(server.conninfo()));

  std::printf("16 logins: one batch of 16 vs 16 batches of 1, us per login (one reader)\n");
  {
    std::unique_ptr<store::BatchRunner> runner = db.backend().batchRunner(Role::kReader);
    std::atomic<std::uint64_t> found{0};
    (void)runBatches(db, *runner, 16, 50, found);  // Warm up.
    for (int round = 0; round < rounds; ++round) {
      const double together = runBatches(db, *runner, 16, 500, found);
      const double alone = runBatches(db, *runner, 1, 16 * 500, found);
      std::printf("  round %d: batch %.1f us, one by one %.1f us, ratio %.2fx\n", round + 1,
                  together, alone, alone / together);
    }
  }

  std::printf("logins a second through the workers, by readers (closed loop)\n");
  const std::size_t readerCounts[] = {2, 4, 6, 8, 12, 16};
  for (const std::size_t clients : {64, 256}) {
    for (int round = 0; round < rounds; ++round) {
      std::printf("  %zu clients, round %d:", clients, round + 1);
      for (const std::size_t readers : readerCounts) {
        std::printf(" %zu: %.0f", readers,
                    throughput(db, readers, 0, clients, std::chrono::milliseconds(1500)));
        std::fflush(stdout);
      }
      std::printf("\n");
    }
  }
  // SQLite's counts on this machine's CPUs (few readers, spares for long reads) against the
  // readers this store takes on them.
  const base::ThreadCounts sqlite = base::threadCounts(base::usableCpus());
  const store::postgres::WorkerCounts postgres = store::postgres::workerCounts(base::usableCpus());
  std::printf("SQLite's %zu readers + %zu spares vs %zu readers + %zu spares\n", sqlite.readers,
              sqlite.spareReaders, postgres.readers, postgres.spareReaders);
  for (const std::size_t clients : {64, 256}) {
    for (int round = 0; round < rounds; ++round) {
      const double a = throughput(db, sqlite.readers, sqlite.spareReaders, clients,
                                  std::chrono::milliseconds(1500));
      const double b = throughput(db, postgres.readers, postgres.spareReaders, clients,
                                  std::chrono::milliseconds(1500));
      std::printf("  %zu clients, round %d: %.0f vs %.0f, ratio %.2f\n", clients, round + 1, a, b,
                  b / a);
      std::fflush(stdout);
    }
  }
  return 0;
}
