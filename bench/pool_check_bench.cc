// bench/pool_check_bench.cc
// What the pool's take-time check costs each request: the check alone (whether an idle
// connection still serves the file at its path), the pool's take and return around it, and a
// login's whole store work (prepare and one-row lookup), each on a scratch file in /tmp.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "store/handle.h"
#include "store/sqlite/backend.h"
#include "store/sqlite/pool.h"

namespace {

// A scratch database with one user, made once for the process and removed at its exit.
const std::string& scratchPath() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "tally-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    std::filesystem::create_directory(std::filesystem::path(dir) / "database");
    std::string file = dir + "/database/data.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db,
                     "CREATE TABLE users (name TEXT, password TEXT, uid TEXT, role TEXT);"
                     "INSERT INTO users VALUES ('alice', 'wonderland', '1', 'admin');",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_close(db);
    static const std::string removed = dir;
    std::atexit([] { std::filesystem::remove_all(removed); });
    return file;
  }();
  return path;
}

void BM_PoolFileCheck(benchmark::State& state) {
  auto pool = std::make_shared<store::sqlite::Pool>(scratchPath());
  store::Result<store::sqlite::Lease> lease = pool->take(store::sqlite::Gate::Access::kShared);
  if (!lease.ok()) return state.SkipWithError("cannot open the scratch database");
  const std::shared_ptr<store::sqlite::Connection> connection = lease->shared();
  for (auto _ : state) benchmark::DoNotOptimize(connection->servesFile());
}
BENCHMARK(BM_PoolFileCheck);

void BM_PoolTakeAndReturn(benchmark::State& state) {
  auto pool = std::make_shared<store::sqlite::Pool>(scratchPath());
  for (auto _ : state) {
    store::Result<store::sqlite::Lease> lease = pool->take(store::sqlite::Gate::Access::kShared);
    benchmark::DoNotOptimize(lease.ok());
  }
  if (pool->connectionsOpened() != 1) state.SkipWithError("the idle connection was not reused");
}
BENCHMARK(BM_PoolTakeAndReturn);

void BM_StoreLoginLookup(benchmark::State& state) {
  store::Handle db(store::sqlite::makeBackend(scratchPath()));
  for (auto _ : state) {
    store::Result<store::PreparedStatement> lookup = db.prepare("SELECT * FROM users WHERE name=?");
    std::string name, password, uid, role;
    const store::Param params[] = {std::string_view("alice")};
    const store::Dest columns[] = {&name, &password, &uid, &role};
    benchmark::DoNotOptimize(lookup.ok() && lookup->queryRow(params, columns).ok());
  }
}
BENCHMARK(BM_StoreLoginLookup);

}  // namespace
