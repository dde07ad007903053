// src/store/sqlite/connection.cc
#include "store/sqlite/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <string>

#include <sqlite3.h>

#include "store/sqlite/failure.h"

namespace store::sqlite {
namespace {

// Applied to every connection as it opens; nothing else is changed from SQLite's defaults
// (the rollback journal stays).
const std::string& busyTimeoutPragma() {
  static const std::string pragma =
      "PRAGMA busy_timeout = " + std::to_string(Connection::kBusyTimeout.count()) + ";";
  return pragma;
}

void finalizeAndForget(std::vector<sqlite3_stmt*>& kept, sqlite3_stmt* stmt) {
  const auto it = std::find(kept.begin(), kept.end(), stmt);
  if (it == kept.end()) return;
  kept.erase(it);
  sqlite3_finalize(stmt);
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path.c_str(), &db, kFlags, nullptr);
  if (rc != SQLITE_OK) {
    // The half-open connection holds the error text; it is closed once that is read.
    Status status = sqliteStatus(rc, db);
    sqlite3_close(db);
    return status;
  }
  auto connection = std::make_shared<Connection>(db);
  base::MutexLock lock(connection->mu_);
  const char* const settings[] = {
      busyTimeoutPragma().c_str(),
      "PRAGMA locking_mode = NORMAL;",
      "PRAGMA synchronous = NORMAL;",
  };
  for (const char* pragma : settings) {
    const int pragmaRc = sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
    if (pragmaRc != SQLITE_OK) return sqliteStatus(pragmaRc, db);
  }
  connection->noteFile();
  return connection;
}

void Connection::noteFile() {
  const char* file = sqlite3_db_filename(db_, "main");
  if (file == nullptr || *file == '\0') return;
  file_ = file;
  readOnly_ = sqlite3_db_readonly(db_, "main") == 1;
  struct stat st {};
  // SQLite opened the file a moment ago; should the path have been replaced in between, its
  // own check, which compares the open file with the path, says so and the connection
  // serves nothing.
  int moved = 0;
  if (::stat(file_.c_str(), &st) != 0 ||
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) {
    retired_ = true;
    return;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

bool Connection::servesFile() const {
  if (retired_) return false;
  if (file_.empty()) return true;
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return false;
  if (st.st_dev != device_ || st.st_ino != inode_) return false;
  // Read-only only because the file could not be opened for writing: once it can be, a fresh
  // connection writes where this one would refuse. Asked with the effective identity, the one
  // that opening the file goes by.
  return !readOnly_ || ::faccessat(AT_FDCWD, file_.c_str(), W_OK, AT_EACCESS) != 0;
}

Connection::~Connection() {
  // No lock: the last owner is going away, so nobody else can reach the connection.
  for (sqlite3_stmt* stmt : kept_) sqlite3_finalize(stmt);
  [[maybe_unused]] const int rc = sqlite3_close(db_);
  assert(rc == SQLITE_OK && "a native statement outlived its connection");
}

Result<sqlite3_stmt*> Connection::prepare(std::string_view sql, bool keep) {
  base::MutexLock lock(mu_);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return sqliteStatus(rc, db_);
  if (stmt == nullptr) return Status(SQLITE_MISUSE, "the SQL text holds no statement");
  if (keep) kept_.push_back(stmt);
  return stmt;
}

Status Connection::exec(const char* sql) {
  base::MutexLock lock(mu_);
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status{} : failure(rc);
}

Status Connection::failure(int rc) {
  if (sqlite3_extended_errcode(db_) == SQLITE_READONLY_DBMOVED) retire();
  return sqliteStatus(rc, db_);
}

void Connection::discard(sqlite3_stmt* stmt) {
  base::MutexLock lock(mu_);
  if (uses_ > 0) {
    deferred_.push_back(stmt);
  } else {
    finalizeAndForget(kept_, stmt);
  }
}

void Connection::beginUse(std::chrono::milliseconds busyWait) {
  base::MutexLock lock(mu_);
  ++uses_;
  if (busyWait < kBusyTimeout) {
    // At least a millisecond: zero would turn SQLite's waiting off, failing at once.
    sqlite3_busy_timeout(db_, static_cast<int>(std::max<std::int64_t>(busyWait.count(), 1)));
    shortBusyWait_ = true;
  }
}

void Connection::endUse() {
  base::MutexLock lock(mu_);
  assert(uses_ > 0);
  if (--uses_ > 0) return;
  for (sqlite3_stmt* stmt : deferred_) finalizeAndForget(kept_, stmt);
  deferred_.clear();
  if (shortBusyWait_) {
    sqlite3_busy_timeout(db_, static_cast<int>(kBusyTimeout.count()));
    shortBusyWait_ = false;
  }
}

std::size_t Connection::keptStatements() {
  base::MutexLock lock(mu_);
  return kept_.size();
}

}  // namespace store::sqlite
