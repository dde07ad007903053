// bench/open_counter.cc
// Preloaded into tally by bench/run.sh: counts the SQLite connections that tally opens, with
// no change to what tally does. Every sqlite3_open_v2 call adds one to an 8-byte counter in the
// file named by TALLY_OPEN_COUNTER (mapped shared, so the bench reads it at any moment), then
// forwards the call unchanged. Without the variable it only forwards.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

struct sqlite3;
struct sqlite3_vfs;

namespace {

using OpenFn = int (*)(const char*, sqlite3**, int, const char*);

std::atomic<std::uint64_t>* counter() {
  static std::atomic<std::uint64_t>* const mapped = []() -> std::atomic<std::uint64_t>* {
    const char* path = std::getenv("TALLY_OPEN_COUNTER");
    if (path == nullptr) return nullptr;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, sizeof(std::uint64_t)) != 0) {
      ::close(fd);
      return nullptr;
    }
    void* p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<std::atomic<std::uint64_t>*>(p);
  }();
  return mapped;
}

}  // namespace

extern "C" int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
  static const OpenFn next = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "sqlite3_open_v2"));
  if (std::atomic<std::uint64_t>* c = counter()) c->fetch_add(1, std::memory_order_relaxed);
  return next(filename, db, flags, vfs);
}
