// src/store/handle.cc
#include "store/handle.h"

#include <mutex>
#include <utility>

#include <sqlite3.h>

#include "store/pool.h"
#include "store/result_set.h"
#include "store/statement.h"
#include "store/write_batch.h"

namespace store {
namespace {

// Memory statistics take a global lock on every allocation of every connection; nothing here
// reads them. The setting only counts before SQLite initialises, so it is made once, early.
void configureSqliteOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Handle::Handle(std::string dataSource) {
  configureSqliteOnce();
  pool_ = std::make_shared<Pool>(std::move(dataSource));
}

Handle::~Handle() = default;

Result<PreparedStatement> Handle::prepare(std::string_view sql) {
  Result<std::unique_ptr<PreparedStatement::Impl>> impl =
      PreparedStatement::Impl::prepare(pool_, sql);
  if (!impl.ok()) return impl.status();
  return PreparedStatement(std::move(impl).value());
}

Result<ResultSet> Handle::query(std::string_view sql) {
  // Shared until the result set is released, which returns the lease with its pass.
  Result<Lease> lease = pool_->take(Gate::Access::kShared);
  if (!lease.ok()) return lease.status();
  Result<sqlite3_stmt*> stmt = lease->connection().prepare(sql, /*keep=*/false);
  if (!stmt.ok()) return stmt.status();
  return ResultSet(
      std::make_unique<ResultSet::Impl>(std::move(lease).value(), *stmt, /*ownsStatement=*/true));
}

void Handle::whenCommitted(std::function<void(const Status&)> settled) {
  if (WriteBatch* batch = WriteBatch::current(*pool_)) {
    batch->whenCommitted(std::move(settled));
    return;
  }
  settled(Status{});
}

std::size_t Handle::openConnections() const { return pool_->openConnections(); }
std::size_t Handle::idleConnections() const { return pool_->idleConnections(); }
std::uint64_t Handle::connectionsOpened() const { return pool_->connectionsOpened(); }
std::uint64_t Handle::connectionsRetired() const { return pool_->connectionsRetired(); }

}  // namespace store
