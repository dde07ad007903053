// src/store/sqlite/result_set.h
// The rows of one native statement on a leased connection, copied out a row at a time. The
// statement is finalized on release when the set owns it (a direct query) and reset
// otherwise (a prepared statement's); the connection goes back to the pool either way.
#pragma once

#include <span>
#include <vector>

#include "store/backend.h"
#include "store/sqlite/pool.h"
#include "store/status.h"
#include "store/value.h"

struct sqlite3_stmt;

namespace store::sqlite {

class Rows final : public ResultSet::Impl {
 public:
  // Requires: `stmt` was compiled on the leased connection.
  Rows(Lease lease, sqlite3_stmt* stmt, bool ownsStatement);
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() override { release(); }

  bool next() override;
  Status scan(std::span<const Dest> dests) override;
  const Status& err() const override { return error_; }
  void release() override;

 private:
  // Steps up to a block of rows into buffer_. Requires: the rows before were taken.
  void fill();
  // The column's name for an error text. Requires: not released.
  std::string columnName(int column);

  static constexpr std::size_t kFirstBlock = 16;
  static constexpr std::size_t kRowsPerBlock = 64;

  Lease lease_;
  sqlite3_stmt* stmt_;
  const bool ownsStatement_;
  std::vector<DeclaredType> declaredTypes_;  // One per column.
  std::vector<Value> row_;                   // The current row.
  std::vector<Value> buffer_;                // Rows stepped and not yet taken, row by row.
  std::size_t buffered_ = 0;                 // Rows in buffer_.
  std::size_t taken_ = 0;                    // Rows of buffer_ taken into row_.
  bool stepped_ = false;                     // SQLite has no further row.
  Status stepError_;                         // Why it has none, when not its end.
  bool hasRow_ = false;
  Status error_;  // The first error met while stepping, once the rows before it were taken.
  bool closed_ = false;
};

}  // namespace store::sqlite
