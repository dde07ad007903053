// bench/open_counter.cc
// Preloaded into tally by bench/run.sh: counts the SQLite connections that tally opens and the
// write transactions it commits with COMMIT, with no change to what tally does. Every
// sqlite3_open_v2 call adds one to the first of two 8-byte counters in the file named by
// TALLY_OPEN_COUNTER (mapped shared, so the bench reads it at any moment), every COMMIT that
// ends a write transaction and succeeds to the second; calls are forwarded unchanged. Without the
// variable it only forwards.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

struct sqlite3;
struct sqlite3_vfs;

namespace {

using OpenFn = int (*)(const char*, sqlite3**, int, const char*);
using ExecFn = int (*)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
using TxnStateFn = int (*)(sqlite3*, const char*);
constexpr int kTxnWrite = 2;  // SQLITE_TXN_WRITE

std::atomic<std::uint64_t>* counter() {
  static std::atomic<std::uint64_t>* const mapped = []() -> std::atomic<std::uint64_t>* {
    const char* path = std::getenv("TALLY_OPEN_COUNTER");
    if (path == nullptr) return nullptr;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, 2 * sizeof(std::uint64_t)) != 0) {
      ::close(fd);
      return nullptr;
    }
    void* p = ::mmap(nullptr, 2 * sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<std::atomic<std::uint64_t>*>(p);
  }();
  return mapped;
}

}  // namespace

// Write transactions ended by an explicit COMMIT, the second counter: the writer's batches of
// completions, and not the readers' batch transactions, so that rows per commit can be read
// off the mix too. A build that commits each insert by itself counts none.
extern "C" int sqlite3_exec(sqlite3* db, const char* sql,
                            int (*callback)(void*, int, char**, char**), void* arg, char** errmsg) {
  static const ExecFn next = reinterpret_cast<ExecFn>(::dlsym(RTLD_NEXT, "sqlite3_exec"));
  static const TxnStateFn txnState =
      reinterpret_cast<TxnStateFn>(::dlsym(RTLD_NEXT, "sqlite3_txn_state"));
  const bool commit = sql != nullptr && std::strncmp(sql, "COMMIT", 6) == 0;
  const bool writing = commit && txnState != nullptr && txnState(db, nullptr) == kTxnWrite;
  const int rc = next(db, sql, callback, arg, errmsg);
  if (rc == 0 && writing) {
    if (std::atomic<std::uint64_t>* c = counter()) c[1].fetch_add(1, std::memory_order_relaxed);
  }
  return rc;
}

extern "C" int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  static const OpenFn next = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "sqlite3_open_v2"));
  if (std::atomic<std::uint64_t>* c = counter()) c->fetch_add(1, std::memory_order_relaxed);
  return next(filename, db, flags, vfs);
}
