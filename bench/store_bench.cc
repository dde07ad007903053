// bench/store_bench.cc
// What the database costs tally, measured without HTTP: tally's three statements with tally's
// connection flags and pragmas, run straight on SQLite from N threads, each thread on its own
// connection, every statement prepared anew per operation as the handlers do ("sqlite/...");
// the same operations through store::Handle and its pool ("store/...", with the SQLite
// connections opened per 1,000 operations); and the raw commit rate of the insert from one
// connection with one statement kept prepared ("sqlite/commit").
//
//   tally_store_bench --db=PATH [--threads=1,64,256] [--users=1000] [benchmark flags]
// PATH holds the three tables with users named user0000.. and passwords pw-0000..; the insert
// benchmarks add rows to its history table.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "handlers/queries.h"
#include "store/handle.h"
#include "store/sqlite/backend.h"

namespace {

// main fills dbPath and userCount from the command line before it registers a benchmark, and the
// benchmark threads then only read them, so neither needs a lock. The sqlite functions each open a
// connection ahead of their timed loop and close it after, while the store functions all go
// through the one handle that main sets. Both sides run the same three statements, so the
// difference between their figures is what the store layer adds.
std::string dbPath;
// Stays at 1 or more, since main clamps it: the names, passwords and uids below are taken modulo
// this count.
int userCount = 1000;

using handlers::kInsertHistory;
using handlers::kListTasks;
using handlers::kLookupUser;

// Any non-negative i maps to a user that exists: with 1000 users, 1003 gives user0003.
std::string userName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "user%04d", i % userCount);
  return name;
}

// Wraps i just as userName does, so both called with the same i give one user's matching pair.
std::string password(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "pw-%04d", i % userCount);
  return text;
}

// A connection opened the way tally opens one: flags, then the three pragmas.
sqlite3* openLikeTally() {
  sqlite3* db = nullptr;
  // FULLMUTEX has SQLite lock the connection on each call, a cost that is kept in the figures
  // although each thread here has a connection to itself.
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(dbPath.c_str(), &db, kFlags, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot open %s: %s\n", dbPath.c_str(), sqlite3_errmsg(db));
    std::exit(1);
  }
  // The busy timeout comes first and matters most for the inserts: a writer that finds the file
  // locked retries for up to 5 seconds instead of failing at once.
  for (const char* pragma : {"PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;",
                             "PRAGMA synchronous = NORMAL;"}) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) std::exit(1);
  }
  return db;
}

// The caller owns the statement and must finalize it before closing the connection, because
// sqlite3_close refuses while a statement is left.
sqlite3_stmt* prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  return stmt;
}

std::string columnText(sqlite3_stmt* stmt, int column) {
  // The text is fetched before the byte count: this call may convert the value, and
  // sqlite3_column_bytes then gives the length of the converted text. A NULL column gives a null
  // pointer and 0 bytes, hence an empty string.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return std::string(text == nullptr ? "" : text,
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// Fills the insert's four parameters from i: with 1000 users, 1234 gives u0234, t4, the fixed time
// and 34.
void bindReport(sqlite3_stmt* stmt, int i) {
  char uid[24], tid[24];
  std::snprintf(uid, sizeof uid, "u%04d", i % userCount);
  std::snprintf(tid, sizeof tid, "t%d", i % 10);
  // TRANSIENT makes SQLite copy the text, which it must, as uid and tid are gone by the time the
  // caller steps the statement. The time below is a literal that outlives it, so STATIC spares the
  // copy.
  sqlite3_bind_text(stmt, 1, uid, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, tid, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 3, "2024-01-01T00:00:00Z", -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 4, i % 100);
}

void sqliteGetTasks(benchmark::State& state) {
  // Opened outside the timed loop, so the figure holds the prepare, step and finalize but not the
  // opening.
  sqlite3* db = openLikeTally();
  std::int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = prepare(db, kListTasks);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string tid = columnText(stmt, 0);
      std::string name = columnText(stmt, 1);
      std::int64_t points = sqlite3_column_int64(stmt, 2);
      benchmark::DoNotOptimize(tid);
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(points);
      ++rows;
    }
    sqlite3_finalize(stmt);
  }
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over the threads, so kAvgThreads divides the sum again: 64 threads that
  // each read 10 rows per operation report 10, not 640. The max guards the division when no
  // iteration ran.
  state.counters["rows_per_op"] =
      benchmark::Counter(static_cast<double>(rows) /
                             static_cast<double>(std::max<std::int64_t>(1, state.iterations())),
                         benchmark::Counter::kAvgThreads);
  sqlite3_close(db);
}

void sqliteLogin(benchmark::State& state) {
  sqlite3* db = openLikeTally();
  // Spreads the threads over the users: with 1000 of them, thread 1 starts at user 919 and thread
  // 2 at 838, rather than all asking for the same row.
  int i = state.thread_index() * 7919;
  std::int64_t found = 0;
  for (auto _ : state) {
    const std::string name = userName(i);
    const std::string submitted = password(i++);
    sqlite3_stmt* stmt = prepare(db, kLookupUser);
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string user = columnText(stmt, 0), pass = columnText(stmt, 1);
      std::string uid = columnText(stmt, 2), role = columnText(stmt, 3);
      found += pass == submitted ? 1 : 0;
      benchmark::DoNotOptimize(uid);
    }
    sqlite3_finalize(stmt);
  }
  state.SetItemsProcessed(state.iterations());
  // Every iteration must find its row with the expected password. A database filled for fewer
  // users than --users says ends here as an error, not as a fast figure.
  if (found != state.iterations()) state.SkipWithError("a lookup missed its user");
  sqlite3_close(db);
}

void sqliteCompleteTask(benchmark::State& state) {
  sqlite3* db = openLikeTally();
  int i = state.thread_index() * 7919;
  std::int64_t failed = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = prepare(db, kInsertHistory);
    bindReport(stmt, i++);
    // No transaction is open, so the step also commits the row. Anything but DONE, such as a lock
    // still held after the busy timeout, counts as failed and is left out of the items processed.
    if (sqlite3_step(stmt) != SQLITE_DONE) ++failed;
    sqlite3_finalize(stmt);
  }
  state.SetItemsProcessed(state.iterations() - failed);
  state.counters["failed"] = static_cast<double>(failed);
  sqlite3_close(db);
}

// The raw commit rate: one connection, one statement kept prepared, one autocommit insert per
// operation.
void sqliteCommit(benchmark::State& state) {
  sqlite3* db = openLikeTally();
  sqlite3_stmt* stmt = prepare(db, kInsertHistory);
  int i = 0;
  std::int64_t failed = 0;
  for (auto _ : state) {
    // A statement that has been stepped takes no new bindings until it is reset. On the first pass
    // this does nothing.
    sqlite3_reset(stmt);
    bindReport(stmt, i++);
    if (sqlite3_step(stmt) != SQLITE_DONE) ++failed;
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() - failed);
  state.counters["failed"] = static_cast<double>(failed);
  sqlite3_close(db);
}

// The store benchmarks share one handle, as tally's workers do.
store::Handle* handle = nullptr;
// Only thread 0 writes and reads this, so it needs no atomic.
std::uint64_t openedAtStart = 0;

// Thread 0 notes the pool's count before the timed loop and reports the connections opened
// per 1,000 operations of all threads after it (the loop starts and ends on a barrier).
void beginOpens(const benchmark::State& state) {
  if (state.thread_index() == 0) openedAtStart = handle->connectionsOpened();
}

void endOpens(benchmark::State& state) {
  double perThousand = 0;
  if (state.thread_index() == 0) {
    // iterations() counts this thread's share alone, so it is multiplied by the threads: 100
    // iterations on 64 threads are 6,400 operations, and 16 connections opened in them give 2.5
    // per 1,000.
    const double ops = static_cast<double>(state.iterations()) * state.threads();
    perThousand = static_cast<double>(handle->connectionsOpened() - openedAtStart) * 1000.0 /
                  std::max(1.0, ops);
  }
  state.counters["opens_per_1k"] = perThousand;  // Summed over threads: thread 0's figure.
}

void storeGetTasks(benchmark::State& state) {
  beginOpens(state);
  for (auto _ : state) {
    store::Result<store::ResultSet> rows = handle->query(kListTasks);
    if (!rows.ok()) {
      state.SkipWithError("query failed");
      // SkipWithError marks the run as failed but does not leave the loop.
      break;
    }
    std::string tid, name;
    std::int64_t points = 0;
    // Holds pointers to the variables above, in the statement's column order, so each scan
    // overwrites the previous row's values.
    const store::Dest columns[] = {&tid, &name, &points};
    while (rows->next()) benchmark::DoNotOptimize(rows->scan(columns).ok());
  }
  state.SetItemsProcessed(state.iterations());
  endOpens(state);
}

void storeLogin(benchmark::State& state) {
  beginOpens(state);
  int i = state.thread_index() * 7919;
  for (auto _ : state) {
    const std::string name = userName(i);
    const std::string submitted = password(i++);
    store::Result<store::PreparedStatement> lookup = handle->prepare(kLookupUser);
    if (!lookup.ok()) {
      state.SkipWithError("prepare failed");
      break;
    }
    std::string user, pass, uid, role;
    const store::Param params[] = {std::string_view(name)};
    const store::Dest columns[] = {&user, &pass, &uid, &role};
    // pass is compared only after queryRow succeeds, since && stops at a failed lookup.
    benchmark::DoNotOptimize(lookup->queryRow(params, columns).ok() && pass == submitted);
  }
  state.SetItemsProcessed(state.iterations());
  endOpens(state);
}

void storeCompleteTask(benchmark::State& state) {
  beginOpens(state);
  int i = state.thread_index() * 7919;
  std::int64_t failed = 0;
  for (auto _ : state) {
    char uid[24], tid[24];
    std::snprintf(uid, sizeof uid, "u%04d", i % userCount);
    // i moves on here, before the prepare, so a failed prepare still goes on to the next report.
    // The last parameter below uses the raised value: 7 gives u0007, t7 and 8.
    std::snprintf(tid, sizeof tid, "t%d", i++ % 10);
    store::Result<store::PreparedStatement> insert = handle->prepare(kInsertHistory);
    if (!insert.ok()) {
      ++failed;
      continue;
    }
    const store::Param params[] = {std::string_view(uid), std::string_view(tid),
                                   std::string_view("2024-01-01T00:00:00Z"), std::int64_t{i % 100}};
    if (!insert->execute(params).ok()) ++failed;
  }
  state.SetItemsProcessed(state.iterations() - failed);
  state.counters["failed"] = static_cast<double>(failed);
  endOpens(state);
}

// Reads comma-separated counts, dropping zero and negative ones and stopping at the first piece
// that is no number: "1,0,8,x,4" gives 1 and 8.
std::vector<int> parseThreads(const char* text) {
  std::vector<int> counts;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p) break;
    if (n > 0) counts.push_back(static_cast<int>(n));
    // Steps over one comma. Any other character stays in place and ends the parsing on the next
    // pass, unless it starts a number.
    p = *end == ',' ? end + 1 : end;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs first because it takes the library's own flags out of argv, leaving the rest to the loop
  // below.
  benchmark::Initialize(&argc, argv);
  std::vector<int> threads = {1, 64, 256};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--db=")) dbPath = arg.substr(5);
    if (arg.starts_with("--threads=")) threads = parseThreads(argv[i] + 10);
    if (arg.starts_with("--users=")) userCount = std::max(1, std::atoi(argv[i] + 8));
  }
  if (dbPath.empty()) {
    std::fprintf(stderr, "usage: %s --db=PATH [--threads=1,64,256] [--users=N]\n", argv[0]);
    return 2;
  }
  // Lives on main's stack until the benchmarks have run, which keeps the shared handle pointer
  // valid for their threads.
  store::Handle db(store::sqlite::makeBackend(dbPath));
  handle = &db;
  benchmark::AddCustomContext("sqlite_version", sqlite3_libversion());
  benchmark::AddCustomContext("sqlite_threadsafe", std::to_string(sqlite3_threadsafe()));

  const struct {
    const char* name;
    void (*fn)(benchmark::State&);
  } perThread[] = {
      {"sqlite/getTasks", sqliteGetTasks},
      {"sqlite/login", sqliteLogin},
      {"sqlite/completeTask", sqliteCompleteTask},
      {"store/getTasks", storeGetTasks},
      {"store/login", storeLogin},
      {"store/completeTask", storeCompleteTask},
  };
  for (const auto& b : perThread) {
    // Registering only records the run. Real time is used because threads waiting for a lock or
    // the disk use little CPU time, which would make the rates look too high.
    for (const int n : threads)
      benchmark::RegisterBenchmark(b.name, b.fn)->Threads(n)->UseRealTime();
  }
  // Kept to one thread whatever --threads says, so that no other writer competes for the lock.
  benchmark::RegisterBenchmark("sqlite/commit", sqliteCommit)->Threads(1)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
