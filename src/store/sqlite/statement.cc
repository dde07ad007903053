// src/store/sqlite/statement.cc
#include "store/sqlite/statement.h"

#include <string>

#include <sqlite3.h>

#include "store/sqlite/failure.h"
#include "store/sqlite/result_set.h"
#include "store/sqlite/write_batch.h"

namespace store::sqlite {
namespace {

// Requires: the connection's mutex is held.
int bindParam(sqlite3_stmt* stmt, int index, const Param& param) {
  if (const auto* text = std::get_if<std::string_view>(&param)) {
    // An empty view may have no data pointer, which SQLite would bind as NULL: point it at an
    // empty string so that empty text stays an empty TEXT value.
    const char* data = text->data() == nullptr ? "" : text->data();
    return sqlite3_bind_text(stmt, index, data, static_cast<int>(text->size()), SQLITE_TRANSIENT);
  }
  return sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(std::get<std::int64_t>(param)));
}

Status closedStatement() { return Status(SQLITE_MISUSE, "the statement is closed"); }

// Runs `stmt` once and leaves it reset. Requires: the connection's mutex is held.
Result<ExecResult> stepOnce(Connection& connection, sqlite3_stmt* stmt)
    TALLY_REQUIRES(connection.mutex()) {
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    Status status = connection.failure(rc);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return status;
  }
  const ExecResult result{sqlite3_last_insert_rowid(connection.native()),
                          sqlite3_changes64(connection.native())};
  // A statement left on a row would keep its read lock while the connection sits idle.
  sqlite3_reset(stmt);
  return result;
}

}  // namespace

Result<std::unique_ptr<Statement>> Statement::prepare(std::shared_ptr<Pool> pool,
                                                      std::string_view sql) {
  // Shared: compiling reads the schema.
  Result<Lease> lease = pool->take(Gate::Access::kShared);
  if (!lease.ok()) return lease.status();
  auto impl = std::make_unique<Statement>(std::move(pool), std::string(sql));
  Result<sqlite3_stmt*> stmt = impl->statementOn(*lease);
  if (!stmt.ok()) return stmt.status();
  base::MutexLock lock(lease->connection().mutex());
  impl->readOnly_ = sqlite3_stmt_readonly(*stmt) != 0;
  return impl;
}

Result<sqlite3_stmt*> Statement::statementOn(const Lease& lease) {
  for (const Compiled& compiled : compiled_) {
    if (compiled.connection.lock() == lease.shared()) return compiled.stmt;
  }
  Result<sqlite3_stmt*> stmt = lease.connection().prepare(sql_, /*keep=*/true);
  if (stmt.ok()) compiled_.push_back({lease.shared(), *stmt});
  return stmt;
}

Result<std::pair<Lease, sqlite3_stmt*>> Statement::bind(Gate::Access access,
                                                        std::span<const Param> params) {
  Result<Lease> lease = pool_->take(access);
  if (!lease.ok()) return lease.status();
  Result<sqlite3_stmt*> stmt = statementOn(*lease);
  if (!stmt.ok()) return stmt.status();

  Connection& connection = lease->connection();
  base::MutexLock lock(connection.mutex());
  const int expected = sqlite3_bind_parameter_count(*stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    return Status(SQLITE_RANGE, "the statement takes " + std::to_string(expected) +
                                    " parameters, " + std::to_string(params.size()) + " given");
  }
  sqlite3_reset(*stmt);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int rc = bindParam(*stmt, static_cast<int>(i) + 1, params[i]);
    if (rc != SQLITE_OK) return sqliteStatus(rc, connection.native());
  }
  return std::pair<Lease, sqlite3_stmt*>(std::move(lease).value(), *stmt);
}

Status Statement::queryRow(std::span<const Param> params, std::span<const Dest> dests) {
  if (closed_) return closedStatement();
  // The lease, and with it the shared pass, lives in `rows` until they are released.
  Result<std::pair<Lease, sqlite3_stmt*>> bound = bind(Gate::Access::kShared, params);
  if (!bound.ok()) return bound.status();
  Rows rows(std::move(bound->first), bound->second, /*ownsStatement=*/false);
  if (!rows.next()) return rows.err().ok() ? Status::noRow() : rows.err();
  Status status = rows.scan(dests);
  rows.release();
  return status;
}

Result<ExecResult> Statement::execute(std::span<const Param> params) {
  if (closed_) return closedStatement();
  if (!readOnly_) return write(params);
  Result<std::pair<Lease, sqlite3_stmt*>> bound = bind(Gate::Access::kShared, params);
  if (!bound.ok()) return bound.status();
  auto& [lease, stmt] = *bound;
  Connection& connection = lease.connection();
  base::MutexLock lock(connection.mutex());
  return stepOnce(connection, stmt);
}

Result<ExecResult> Statement::write(std::span<const Param> params) {
  Result<std::pair<Lease, sqlite3_stmt*>> bound = bind(Gate::Access::kExclusive, params);
  if (!bound.ok()) return bound.status();
  auto& [lease, stmt] = *bound;
  Connection& connection = lease.connection();
  if (WriteBatch* batch = WriteBatch::current(*pool_)) {
    return batch->write(lease.deadline(), [&connection, stmt = stmt] {
      base::MutexLock lock(connection.mutex());
      return stepOnce(connection, stmt);
    });
  }
  // RESERVED first: SQLite waits here for another process's write lock, while this
  // process's readers go on beside it, as SQLite lets them.
  if (Status begun = connection.exec("BEGIN IMMEDIATE"); !begun.ok()) {
    base::MutexLock lock(connection.mutex());
    sqlite3_clear_bindings(stmt);
    return begun;
  }
  // Then this process's readers are let finish and new ones held off, so that the commit
  // does not wait in SQLite's busy handler for locks this process holds itself.
  Result<GatePass> alone = pool_->holdOffReaders(lease);
  if (!alone.ok()) {
    (void)connection.exec("ROLLBACK");
    base::MutexLock lock(connection.mutex());
    sqlite3_clear_bindings(stmt);
    return alone.status();
  }
  Result<ExecResult> result = Status{};
  {
    base::MutexLock lock(connection.mutex());
    result = stepOnce(connection, stmt);
  }
  if (result.ok()) {
    if (Status committed = connection.exec("COMMIT"); !committed.ok()) result = committed;
  }
  // A failed statement or commit leaves the transaction open; nothing of it may stay.
  if (!result.ok()) (void)connection.exec("ROLLBACK");
  return result;
}

void Statement::close() {
  if (closed_) return;
  closed_ = true;
  for (const Compiled& compiled : compiled_) {
    // A connection that is gone has finalized the statement as it closed.
    if (std::shared_ptr<Connection> connection = compiled.connection.lock()) {
      connection->discard(compiled.stmt);
    }
  }
  compiled_.clear();
}

}  // namespace store::sqlite
