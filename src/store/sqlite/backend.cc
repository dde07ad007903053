// src/store/sqlite/backend.cc
#include "store/sqlite/backend.h"

#include <mutex>
#include <utility>

#include <sqlite3.h>

#include "store/sqlite/batch_runner.h"
#include "store/sqlite/pool.h"
#include "store/sqlite/result_set.h"
#include "store/sqlite/statement.h"
#include "store/sqlite/write_batch.h"

namespace store::sqlite {
namespace {

// Memory statistics take a global lock on every allocation of every connection; nothing here
// reads them. The setting only counts before SQLite initialises, so it is made once, early.
void configureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

class FileBackend final : public store::Backend {
 public:
  explicit FileBackend(std::string path) {
    configureSqliteOnce();
    pool_ = std::make_shared<Pool>(std::move(path));
  }

  Result<PreparedStatement> prepare(std::string_view sql) override {
    Result<std::unique_ptr<Statement>> statement = Statement::prepare(pool_, sql);
    if (!statement.ok()) return statement.status();
    return PreparedStatement(std::move(statement).value());
  }

  Result<ResultSet> query(std::string_view sql) override {
    // Shared until the result set is released, which returns the lease with its pass.
    Result<Lease> lease = pool_->take(Gate::Access::kShared);
    if (!lease.ok()) return lease.status();
    Result<sqlite3_stmt*> stmt = lease->connection().prepare(sql, /*keep=*/false);
    if (!stmt.ok()) return stmt.status();
    return ResultSet(
        std::make_unique<Rows>(std::move(lease).value(), *stmt, /*ownsStatement=*/true));
  }

  void whenCommitted(std::function<void(const Status&)> settled) override {
    if (WriteBatch* batch = WriteBatch::current(*pool_)) {
      batch->whenCommitted(std::move(settled));
      return;
    }
    settled(Status{});
  }

  ConnectionFigures connectionFigures() const override {
    return {.open = pool_->openConnections(),
            .idle = pool_->idleConnections(),
            .opened = pool_->connectionsOpened(),
            .retired = pool_->connectionsRetired()};
  }

  std::unique_ptr<BatchRunner> batchRunner(Role /*role*/) override {
    // Readers and the writer differ only in what they are given to run.
    return std::make_unique<FileBatchRunner>(pool_);
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::unique_ptr<store::Backend> makeBackend(std::string path) {
  return std::make_unique<FileBackend>(std::move(path));
}

}  // namespace store::sqlite
