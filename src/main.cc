// src/main.cc
// Start-up: settle the mode and the store, open the store handle and its database workers,
// build the engine and its routes, then serve HTTP on localhost:8080 until the process is ended
// from outside.
#include <malloc.h>
#include <unistd.h>
#ifdef TALLY_TCMALLOC
#include <gperftools/malloc_extension_c.h>
#endif

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <variant>

#include "admin/address.h"
#include "admin/readiness.h"
#include "admin/routes.h"
#include "base/cpu_count.h"
#include "base/spin_wait.h"
#include "base/thread_counts.h"
#include "handlers/handlers.h"
#include "handlers/store_runner.h"
#include "http/http_server.h"
#include "log/console.h"
#include "log/mode.h"
#include "log/stack_trace.h"
#include "metrics/process.h"
#include "store/handle.h"
#include "store/postgres/backend.h"
#include "store/postgres/probe.h"
#include "store/postgres/setting.h"
#include "store/probe.h"
#include "store/sqlite/backend.h"
#include "store/sqlite/file_probe.h"
#include "store/workers.h"
#include "web/engine.h"

namespace {

constexpr std::string_view kListenHost = "localhost";
constexpr std::uint16_t kListenPort = 8080;
constexpr std::string_view kDatabasePath = "./database/data.db";

// The fatal report for a mode value that is none of the three, with the start-up trace.
[[noreturn]] void rejectMode(const char* value) {
  std::string report = "[tally] fatal: " + std::string(logs::kModeVariable) + "=\"" + value +
                       "\" is not a mode; use one of: debug, release, test\n";
  report += logs::StackTrace::capture().format();
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  std::_Exit(2);
}

// The fatal report for a memory budget that is not a size.
[[noreturn]] void rejectMemory(const char* value) {
  const std::string report = "[tally] fatal: " + std::string(http::kConnectionMemoryVariable) +
                             "=\"" + value +
                             "\" is not a size; use a number of bytes, optionally followed by "
                             "K, M or G\n";
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  std::_Exit(2);
}

// The fatal report for an admin address that is none.
[[noreturn]] void rejectAdminAddress(const char* value, const std::string& reason) {
  const std::string report = "[tally] fatal: " + std::string(admin::kAddressVariable) + "=\"" +
                             value + "\" is not an address: " + reason + "\n";
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  std::_Exit(2);
}

// The fatal report for a store setting (TALLY_DATABASE, TALLY_DATABASE_READ) that is no
// connection string or cannot be used; `reason` names the value, its passwords masked.
[[noreturn]] void rejectDatabase(const std::string& reason) {
  const std::string report = "[tally] fatal: " + reason + "\n";
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  std::_Exit(2);
}

}  // namespace

int main() {
  metrics::noteStart();
  // A reader of standard output or error that has gone (a closed pipe, a stopped log
  // collector) must cost its lines, never the service: writes then fail with EPIPE and are
  // dropped.
  std::signal(SIGPIPE, SIG_IGN);

  const char* modeValue = std::getenv(logs::kModeVariable.data());
  const std::optional<logs::Mode> mode = logs::parseMode(modeValue);
  if (!mode) rejectMode(modeValue);
  const char* memoryValue = std::getenv(http::kConnectionMemoryVariable.data());
  const std::optional<std::size_t> connectionMemory = http::parseConnectionMemory(memoryValue);
  if (!connectionMemory) rejectMemory(memoryValue);
  const char* adminValue = std::getenv(admin::kAddressVariable.data());
  const admin::AddressSetting adminSetting = admin::parseAddress(adminValue);
  if (const auto* reason = std::get_if<std::string>(&adminSetting))
    rejectAdminAddress(adminValue, *reason);
  const auto* adminAddress = std::get_if<admin::Address>(&adminSetting);
  const store::postgres::DatabaseSetting databaseSetting =
      store::postgres::parseDatabase(std::getenv(store::postgres::kDatabaseVariable.data()));
  if (const auto* reason = std::get_if<std::string>(&databaseSetting)) rejectDatabase(*reason);
  // Null for the SQLite file.
  const auto* server = std::get_if<store::postgres::ServerSetting>(&databaseSetting);
  const store::postgres::DatabaseSetting readSetting = store::postgres::parseDatabaseRead(
      std::getenv(store::postgres::kDatabaseReadVariable.data()), server != nullptr);
  if (const auto* reason = std::get_if<std::string>(&readSetting)) rejectDatabase(*reason);
  // Null when reads go to the same server as writes.
  const auto* readServer = std::get_if<store::postgres::ServerSetting>(&readSetting);

  // The time zone and the program's debug information are files that the C library and the
  // trace reader open at first use, and neither tries again when that fails. A burst of
  // connections can take every descriptor before the first time stamp or trace: read both now.
  ::tzset();
  logs::StackTrace::prepare();

#ifdef TALLY_TCMALLOC
  // Answers are made on the database workers and freed on the event loops, requests the other
  // way round: each thread's cache of free blocks fills with the others' blocks, which it
  // hands on to the shared lists. The caches of all threads together are capped at 4 MiB
  // (the allocator's own default is 32 MiB), which bounds what a flood of connections leaves
  // behind; what the shared lists hold goes back as the flood ebbs (trimHeaps).
  MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", 4 << 20);
#else
  // A long answer, such as a large task list, is allocated on a worker and freed on a loop:
  // below these thresholds it comes from a heap and goes back to it, rather than being mapped
  // and unmapped each time, since every unmapping stops all cores to flush their TLBs. The
  // server hands the heaps' free memory back (malloc_trim) as a flood of connections ebbs.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif

  logs::Console console(
      {.mode = *mode,
       .outFd = STDOUT_FILENO,
       .errFd = STDERR_FILENO,
       .colour = logs::Console::decideColour(STDOUT_FILENO, std::getenv("TERM"))});
  store::postgres::BackendOptions serverOptions;
  if (readServer != nullptr) serverOptions.readConninfo = readServer->conninfo;
  store::Handle db{server != nullptr ? store::postgres::makeBackend(server->conninfo, serverOptions)
                                     : store::sqlite::makeBackend(std::string(kDatabasePath))};
  // Threads for the CPUs this process may use (its affinity mask and CPU quota), not the
  // machine's: on fewer CPUs than the threads that watch for work, a watch takes the CPU that
  // the thread it waits for needs, and spends a quota early in each period.
  const std::size_t cpus = base::usableCpus();
  const base::ThreadCounts threads = base::threadCounts(cpus);
  base::allowSpinning(threads.spin);
  std::size_t readers = threads.readers;
  std::size_t spareReaders = threads.spareReaders;
  std::size_t writers = 1;
  if (server != nullptr) {
    // A reader mostly waits for the server, and each is one of the server's connections.
    const store::postgres::WorkerCounts counts = store::postgres::workerCounts(cpus);
    readers = counts.readers;
    spareReaders = counts.spareReaders;
    writers = counts.writers;
  }
  store::Workers workers(db, {.readers = readers,
                              .writers = writers,
                              .spareReaders = spareReaders,
                              // The request-log lines of a read batch leave in one write.
                              .beforeReads = [&console] { console.holdLines(); },
                              .afterReads = [&console] { console.writeHeldLines(); }});
  handlers::StoreRunner runner(workers);

  web::Engine engine(console);
  handlers::registerRoutes(engine, db, &runner);
  if (server != nullptr) {
    std::string described = store::postgres::describeServer(server->conninfo);
    if (readServer != nullptr) {
      described += "; reads from " + store::postgres::describeServer(readServer->conninfo);
    }
    console.debug("Using the PostgreSQL store: " + described);
  }

  // Declared before the server, which may still serve the admin routes until it is gone.
  std::unique_ptr<store::Probe> probe;
  std::optional<admin::Readiness> readiness;
  std::optional<admin::Routes> adminRoutes;

  http::raiseOpenFileLimit();
  http::HttpServer http(engine, console, 0, *connectionMemory);
  console.listening(std::string(kListenHost) + ":" + std::to_string(kListenPort));
  if (const std::optional<std::string> failure = http.listen(kListenHost, kListenPort)) {
    console.servingFailed(*failure);
    return 1;
  }
  // The admin listener, when asked for: its readiness checks run on a thread of their own,
  // reading the store as the routes would, and its answers are made on the loops.
  if (adminAddress != nullptr) {
    if (server != nullptr) {
      probe = std::make_unique<store::postgres::ServerProbe>(server->conninfo);
    } else {
      probe = std::make_unique<store::sqlite::FileProbe>(std::string(kDatabasePath));
    }
    readiness.emplace(*probe, admin::Readiness::Options{});
    adminRoutes.emplace(
        admin::Sources{.server = &http, .db = &db, .workers = &workers, .readiness = &*readiness});
    if (const std::optional<std::string> failure =
            http.listenAdmin(adminAddress->host, adminAddress->port, *adminRoutes)) {
      console.servingFailed(*failure);
      return 1;
    }
  }
  console.servingFailed(http.serve());
  return 1;
}
