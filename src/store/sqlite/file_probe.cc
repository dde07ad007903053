// src/store/sqlite/file_probe.cc
#include "store/sqlite/file_probe.h"

#include <sqlite3.h>

#include "store/sqlite/failure.h"

namespace store::sqlite {
namespace {

constexpr const char* kProbeSql =
    "SELECT (SELECT 1 FROM users LIMIT 1), (SELECT 1 FROM activities LIMIT 1),"
    " (SELECT 1 FROM history LIMIT 1)";

// Ends a statement that runs past the deadline: SQLite calls this every few hundred steps.
int pastDeadline(void* deadline) {
  return std::chrono::steady_clock::now() >
                 *static_cast<const std::chrono::steady_clock::time_point*>(deadline)
             ? 1
             : 0;
}

}  // namespace

Status FileProbe::check(std::chrono::milliseconds bound) {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + bound;
  sqlite3* db = nullptr;
  // Read-only and never created; URI names as the pool opens them.
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    Status failed = sqliteStatus(rc, db);
    sqlite3_close(db);
    return failed;
  }
  // Another process's write lock is waited for only as long as the bound.
  sqlite3_busy_timeout(db, static_cast<int>(bound.count()));
  sqlite3_progress_handler(db, 100, pastDeadline, &deadline);
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, kProbeSql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  Status outcome = rc == SQLITE_OK ? Status{} : sqliteStatus(rc, db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return outcome;
}

}  // namespace store::sqlite
