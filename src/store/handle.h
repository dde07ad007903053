// src/store/handle.h
// The process-wide database handle: the store the handlers' calls go to, the SQLite file
// (store/sqlite/backend.h) or a PostgreSQL server (store/postgres/backend.h). Safe for
// concurrent use by any number of threads. On a database worker, its calls are bound to the
// job the worker runs (store/workers.h).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "store/status.h"

namespace store {

class Backend;
class PreparedStatement;
class ResultSet;

// A parameter, bound by position: text as TEXT (exactly its bytes, empty text stays TEXT),
// an integer as INTEGER.
using Param = std::variant<std::string_view, std::int64_t>;

// Where one column of a row goes: a text field or a signed 64-bit integer field.
using Dest = std::variant<std::string*, std::int64_t*>;

class Handle {
 public:
  // Opens no connection: the backend does so on demand.
  explicit Handle(std::unique_ptr<Backend> backend);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Compiles `sql` on a pooled connection. Fails with the store's error (no such table, cannot
  // open the file, ...).
  Result<PreparedStatement> prepare(std::string_view sql);

  // Runs `sql` without parameters; the result set holds its connection, and keeps writers of
  // this handle waiting, until released. Meant for reading: a write through it runs beside
  // other readers and may meet their file locks.
  Result<ResultSet> query(std::string_view sql);

  // Pool figures (Backend::connectionFigures) for tests and benchmarks.
  std::size_t openConnections() const;
  std::size_t idleConnections() const;
  std::uint64_t connectionsOpened() const;   // Ever, successfully.
  std::uint64_t connectionsRetired() const;  // Closed because they could no longer serve.

  // After an execute whose row waits for its batch's commit (ExecResult::committed false):
  // keeps `settled` to be called on this thread with the commit's outcome once it has
  // returned, before the job is handed back. Called at once with ok when no row waits.
  void whenCommitted(std::function<void(const Status&)> settled);

  Backend& backend() { return *backend_; }
  const Backend& backend() const { return *backend_; }

 private:
  std::unique_ptr<Backend> backend_;
};

// The outcome of a successful execute.
struct ExecResult {
  std::int64_t lastInsertId = 0;
  std::int64_t rowsAffected = 0;
  // False for a write that the database workers' writer runs in a batch: the row is in the
  // batch's transaction and stored only once that commits (see Handle::whenCommitted).
  bool committed = true;
};

// A statement compiled for one request. Closed on destruction, on every way out; closing a
// second time does nothing. Not shared between threads.
class PreparedStatement {
 public:
  class Impl;
  explicit PreparedStatement(std::unique_ptr<Impl> impl);
  PreparedStatement(PreparedStatement&&) noexcept;
  PreparedStatement& operator=(PreparedStatement&&) noexcept;
  ~PreparedStatement();

  // Runs the statement with `params` and reads only its first row into `dests`, one per
  // column, converting each value. Fails with the query's error, a no-row error, a column
  // count that differs from dests.size(), or the first column that does not convert (the
  // fields before it are filled). The result set is released before returning.
  Status queryRow(std::span<const Param> params, std::span<const Dest> dests);

  // Runs the statement once with `params`: alone on the handle when it writes, beside other
  // readers when it only reads. On the workers' writer a write joins its batch's transaction.
  Result<ExecResult> execute(std::span<const Param> params);

  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Rows of a query. Holds its connection (and its locks) until released; released on
// destruction, at the end of the rows and on a stepping error. Not shared between threads.
class ResultSet {
 public:
  class Impl;
  explicit ResultSet(std::unique_ptr<Impl> impl);
  ResultSet(ResultSet&&) noexcept;
  ResultSet& operator=(ResultSet&&) noexcept;
  ~ResultSet();

  // Steps to the next row: true when one is current; false at the end or on an error (see
  // err()), after which the set is released.
  bool next();

  // Reads the current row into `dests`, one per column, converting each value.
  Status scan(std::span<const Dest> dests);

  // The first error met while stepping; ok when the rows simply ended.
  const Status& err() const;

  void release();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace store
