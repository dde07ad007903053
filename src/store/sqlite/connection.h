// src/store/sqlite/connection.h
// One SQLite connection of the pool, with the native statements kept on it. Its mutex is held
// during every call into SQLite on the connection; shared between threads through the pool.
//
// The mutex is needed on top of the lease and SQLite's full-mutex mode. The lease gives one
// operation the connection, but a prepared statement closed on any thread discards its native
// statement here at any time: while the connection is in use the finalize waits for endUse,
// so the in-use flag and the statement lists must change together with the use beginning and
// ending. Full-mutex mode makes single calls safe, not sequences: a failing call and the read
// of its error code, text and system errno, or a step and the column reads after it, would
// otherwise let a finalize from another thread in between and report its error instead.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "store/job.h"
#include "store/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store::sqlite {

class Connection {
 public:
  // How long a connection waits for a lock of the file held by another process before it
  // fails with "database is locked"; the pool's gate waits no longer for the process's own.
  // A request's bound, as for every store.
  static constexpr std::chrono::milliseconds kBusyTimeout = kRequestBound;

  // Opens the file at `path` (read-write, create, full mutex, URI names) and applies the
  // busy timeout, locking mode and synchronous setting. On failure nothing stays open.
  static Result<std::shared_ptr<Connection>> open(const std::string& path);

  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // Finalizes every kept native statement, then closes the connection.

  // Compiles `sql`. A kept statement stays registered here until discard() or the close of
  // the connection; an unkept one belongs to the caller, who finalizes it under mutex().
  Result<sqlite3_stmt*> prepare(std::string_view sql, bool keep);

  // Runs `sql`, statements that take no parameters and yield no rows read here (BEGIN,
  // COMMIT, SAVEPOINT ...), under mutex(). Fails with SQLite's error.
  Status exec(const char* sql);

  // Finalizes the kept statement `stmt` now, or when the connection is next returned if an
  // operation holds it at the moment.
  void discard(sqlite3_stmt* stmt);

  // Whether the connection still serves the file at the path it was opened on. False once
  // that path names another file or none (the file was renamed or deleted: its device and
  // inode differ from the open file's), once a connection that SQLite opened read-only for
  // want of write permission could now write, and after retire(). One stat(2), plus a
  // faccessat(2) for a read-only connection. Threads may call it at any time.
  bool servesFile() const;

  // Marks the connection as serving a file that is no longer the database, so that the pool
  // closes it as it is returned. Threads may call it at any time.
  void retire() { retired_ = true; }
  bool retired() const { return retired_; }

  // Called by the pool as the connection is taken and returned, and as a batch lends it to
  // each of its requests (uses nest); the last return finalizes the statements discarded
  // meanwhile. `busyWait` is what the operation has left of kBusyTimeout: SQLite waits for
  // other processes' locks no longer than that during this use.
  void beginUse(std::chrono::milliseconds busyWait = kBusyTimeout);
  void endUse();

  // The native statements kept here and not yet finalized, for tests.
  std::size_t keptStatements();

  // The status of the failed SQLite call `rc` on this connection. SQLite's finding that the
  // file was renamed or deleted under the connection means it cannot write again: it is then
  // retired, to be closed as it is returned. Requires: mutex() held.
  Status failure(int rc) TALLY_REQUIRES(mu_);

  base::Mutex& mutex() TALLY_RETURN_CAPABILITY(mu_) { return mu_; }
  // Requires: mutex() held, for every call into SQLite with it.
  sqlite3* native() const TALLY_REQUIRES(mu_) { return db_; }

 private:
  void noteFile();  // Records which file SQLite opened; called once by open().

  // The file as opened: SQLite's absolute name for it, and its identity. An empty name (an
  // in-memory database) is never replaced.
  std::string file_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool readOnly_ = false;  // SQLite fell back to reading only.
  std::atomic<bool> retired_{false};

  base::Mutex mu_;
  sqlite3* const db_;                                          // Owned.
  int uses_ TALLY_GUARDED_BY(mu_) = 0;                         // Nested uses now.
  bool shortBusyWait_ TALLY_GUARDED_BY(mu_) = false;           // A use with less than kBusyTimeout.
  std::vector<sqlite3_stmt*> kept_ TALLY_GUARDED_BY(mu_);      // Owned.
  std::vector<sqlite3_stmt*> deferred_ TALLY_GUARDED_BY(mu_);  // A subset of kept_.
};

}  // namespace store::sqlite
