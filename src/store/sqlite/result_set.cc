// src/store/sqlite/result_set.cc
#include "store/sqlite/result_set.h"

#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "store/sqlite/failure.h"

namespace store::sqlite {
namespace {

// Holds SQLite's own mutex of a connection across several calls on it. Each call takes that
// mutex again; taken by the thread that holds it already, the recursive mutex only counts up
// and down, with no atomic operation.
class SqliteMutexHold {
 public:
  explicit SqliteMutexHold(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) {
    sqlite3_mutex_enter(mutex_);  // A no-op on nullptr, as outside full mutex mode.
  }
  ~SqliteMutexHold() { sqlite3_mutex_leave(mutex_); }
  SqliteMutexHold(const SqliteMutexHold&) = delete;
  SqliteMutexHold& operator=(const SqliteMutexHold&) = delete;

 private:
  sqlite3_mutex* const mutex_;
};

// Requires: the connection's mutex is held and `stmt` is on a row.
Value readColumn(sqlite3_stmt* stmt, int column, DeclaredType type) {
  // Every sqlite3_column_* call takes SQLite's own mutex of the connection: eight times for
  // a task's row, a tenth of a long list's time. Fetching the column's value takes it once,
  // and sqlite3_value_* on the value none; that is safe only while no other thread uses the
  // connection, which the connection's mutex, held here, ensures.
  sqlite3_value* value = sqlite3_column_value(stmt, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return integerValue(sqlite3_value_int64(value), type);
    case SQLITE_FLOAT:
      return sqlite3_value_double(value);
    case SQLITE_TEXT: {
      // Bytes after the text call: the length SQLite reports, with any zero bytes inside.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      const int size = sqlite3_value_bytes(value);
      return textValue(std::string_view(text == nullptr ? "" : text, size), type);
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const char*>(sqlite3_value_blob(value));
      const int size = sqlite3_value_bytes(value);
      return Bytes{blob == nullptr ? std::string() : std::string(blob, size)};
    }
    default:
      return Null{};
  }
}

}  // namespace

Rows::Rows(Lease lease, sqlite3_stmt* stmt, bool ownsStatement)
    : lease_(std::move(lease)), stmt_(stmt), ownsStatement_(ownsStatement) {
  base::MutexLock lock(lease_.connection().mutex());
  const int columns = sqlite3_column_count(stmt_);
  declaredTypes_.reserve(columns);
  for (int i = 0; i < columns; ++i) {
    declaredTypes_.push_back(classifyDeclaredType(sqlite3_column_decltype(stmt_, i)));
  }
  row_.resize(columns);
}

bool Rows::next() {
  if (closed_) return false;
  if (taken_ == buffered_) fill();
  if (taken_ < buffered_) {
    for (std::size_t i = 0; i < row_.size(); ++i)
      row_[i] = std::move(buffer_[taken_ * row_.size() + i]);
    ++taken_;
    hasRow_ = true;
    return true;
  }
  hasRow_ = false;
  if (error_.ok()) error_ = std::move(stepError_);
  release();
  return false;
}

void Rows::fill() {
  taken_ = 0;
  buffered_ = 0;
  if (stepped_) return;
  // A direct query is read to its end: its rows are stepped through a block at a time, so
  // that a long list takes the connection's locks once a block rather than once a row; the
  // first block is smaller, for the short lists. A prepared statement's caller may want its
  // first row alone.
  const std::size_t rows = !ownsStatement_ ? 1 : buffer_.empty() ? kFirstBlock : kRowsPerBlock;
  buffer_.resize(rows * row_.size());
  Connection& connection = lease_.connection();
  base::MutexLock lock(connection.mutex());
  const SqliteMutexHold serial(connection.native());
  while (buffered_ < rows) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      for (std::size_t i = 0; i < row_.size(); ++i) {
        buffer_[buffered_ * row_.size() + i] =
            readColumn(stmt_, static_cast<int>(i), declaredTypes_[i]);
      }
      ++buffered_;
      continue;
    }
    stepped_ = true;
    if (rc != SQLITE_DONE) {
      // Met by the caller once it has the rows before it.
      stepError_ = sqliteStatus(rc, connection.native());
      sqlite3_reset(stmt_);
    }
    return;
  }
}

Status Rows::scan(std::span<const Dest> dests) {
  if (!error_.ok()) return error_;
  if (closed_ || !hasRow_) return Status(SQLITE_MISUSE, "no current row to read");
  if (dests.size() != row_.size()) {
    return Status(SQLITE_MISMATCH, "the result has " + std::to_string(row_.size()) +
                                       " columns, the record " + std::to_string(dests.size()) +
                                       " fields");
  }
  for (std::size_t i = 0; i < row_.size(); ++i) {
    const Value& value = row_[i];
    bool converted = false;
    std::string_view into;
    if (std::string* const* text = std::get_if<std::string*>(&dests[i])) {
      converted = convertToText(value, *text);
      into = "text";
    } else {
      converted = convertToInteger(value, std::get<std::int64_t*>(dests[i]));
      into = "integer";
    }
    if (!converted) {
      // The value itself stays out of the text: it may be a secret, such as a password.
      return Status(SQLITE_MISMATCH, "column " + std::to_string(i + 1) + " \"" +
                                         columnName(static_cast<int>(i)) + "\": cannot convert " +
                                         std::string(kindName(value)) + " into " +
                                         std::string(into));
    }
  }
  return Status{};
}

void Rows::release() {
  if (closed_) return;
  closed_ = true;
  hasRow_ = false;
  {
    base::MutexLock lock(lease_.connection().mutex());
    if (ownsStatement_) {
      sqlite3_finalize(stmt_);
    } else {
      sqlite3_reset(stmt_);
    }
  }
  stmt_ = nullptr;
  lease_.giveBack();
}

std::string Rows::columnName(int column) {
  base::MutexLock lock(lease_.connection().mutex());
  const char* name = sqlite3_column_name(stmt_, column);
  return name == nullptr ? std::string() : std::string(name);
}

}  // namespace store::sqlite
