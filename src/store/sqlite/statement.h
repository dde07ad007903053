// src/store/sqlite/statement.h
// What a prepared statement keeps: its SQL text and the native statements compiled from it on
// the pool's connections, held weakly since the pool may close a connection at any time
// (which finalizes them). Used by one thread at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/backend.h"
#include "store/sqlite/gate.h"
#include "store/sqlite/pool.h"
#include "store/status.h"

struct sqlite3_stmt;

namespace store::sqlite {

class Statement final : public PreparedStatement::Impl {
 public:
  // Compiles `sql` on a connection of `pool`, which goes back to the pool at once.
  static Result<std::unique_ptr<Statement>> prepare(std::shared_ptr<Pool> pool,
                                                    std::string_view sql);

  Statement(std::shared_ptr<Pool> pool, std::string sql)
      : pool_(std::move(pool)), sql_(std::move(sql)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() override { close(); }

  Status queryRow(std::span<const Param> params, std::span<const Dest> dests) override;
  Result<ExecResult> execute(std::span<const Param> params) override;
  void close() override;

 private:
  struct Compiled {
    std::weak_ptr<Connection> connection;
    sqlite3_stmt* stmt;  // Kept by the connection; valid while `connection` lives.
  };

  // A write in a transaction of its own: RESERVED taken, this process's readers held off,
  // the statement run, committed; rolled back on any failure.
  Result<ExecResult> write(std::span<const Param> params);

  // A connection taken with `access`, this statement compiled on it and `params` bound.
  Result<std::pair<Lease, sqlite3_stmt*>> bind(Gate::Access access, std::span<const Param> params);

  // The native statement on the leased connection, compiled there if this is the first use.
  Result<sqlite3_stmt*> statementOn(const Lease& lease);

  std::shared_ptr<Pool> pool_;
  std::string sql_;
  std::vector<Compiled> compiled_;
  bool readOnly_ = false;  // Whether running the text only reads; learnt as it is prepared.
  bool closed_ = false;
};

}  // namespace store::sqlite
