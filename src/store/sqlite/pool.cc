// src/store/sqlite/pool.cc
#include "store/sqlite/pool.h"

#include <cassert>
#include <utility>

#include <sqlite3.h>

namespace store::sqlite {
namespace {

thread_local const Binding* currentBinding = nullptr;

std::chrono::milliseconds timeLeft(Pool::Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Pool::Clock::now());
}

}  // namespace

Status busyStatus() { return Status(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)); }

Result<Lease> Pool::take(Gate::Access access) { return take(access, nullptr); }

Result<Lease> Pool::take(Gate::Access access, std::shared_ptr<Connection> kept) {
  const Binding* binding = Binding::current(*this);
  const Clock::time_point arrived = Clock::now();
  const Clock::time_point deadline =
      binding != nullptr ? binding->deadline() : arrived + Connection::kBusyTimeout;
  if (binding != nullptr && binding->batch() != nullptr &&
      (access == Gate::Access::kShared || binding->writes() != nullptr)) {
    // Inside the batch's transaction: its connection already holds the file's lock, and a
    // write batch the writers' gate as well.
    if (kept != nullptr) giveBackKept(std::move(kept));
    const std::shared_ptr<Connection>& connection = binding->batch()->shared();
    connection->beginUse(timeLeft(deadline));
    return Lease(nullptr, connection, GatePass{}, deadline);
  }

  // The gate first, so that a caller waiting there holds no connection and no lock of the
  // pool. It waits as long as SQLite would for another process's lock, and fails the same way.
  const std::chrono::milliseconds allowance =
      binding != nullptr ? timeLeft(deadline) : Connection::kBusyTimeout;
  // A kept connection waits at the gate with its caller: it is nobody else's meanwhile.
  if (allowance.count() <= 0) {
    if (kept != nullptr) giveBackKept(std::move(kept));
    return busyStatus();
  }
  Result<GatePass> pass = access == Gate::Access::kShared
                              ? readers_.enter(Gate::Access::kShared, allowance)
                              : writers_.enter(Gate::Access::kExclusive, allowance);
  if (!pass.ok()) {
    if (kept != nullptr) giveBackKept(std::move(kept));
    return pass.status();
  }
  // Checked as an idle one would be (see takeConnection).
  if (kept != nullptr && !kept->servesFile()) retire(std::move(kept));
  Result<std::shared_ptr<Connection>> connection =
      kept != nullptr ? Result<std::shared_ptr<Connection>>(std::move(kept)) : takeConnection();
  if (!connection.ok()) return connection.status();
  // SQLite waits for other processes' locks only for what the operation has left.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrived);
  (*connection)->beginUse(allowance - waited);
  return Lease(shared_from_this(), std::move(connection).value(), std::move(pass).value(),
               deadline);
}

Result<std::shared_ptr<Connection>> Pool::takeConnection() {
  for (;;) {
    std::shared_ptr<Connection> idle;
    {
      base::MutexLock lock(mu_);
      if (idle_.empty()) {
        ++open_;
        break;
      }
      idle = std::move(idle_.back());
      idle_.pop_back();
    }
    // Checked outside the lock (it costs a stat). A connection left on a file that was
    // replaced or deleted, or opened read-only while the file could not be written, would
    // serve the old file or refuse every write for as long as it is reused: it is closed.
    // A database worker's batch takes its connection here too, so it is checked per batch.
    if (idle->servesFile()) return idle;
    retire(std::move(idle));
  }
  // Opened outside the lock: a slow open must not hold up the other workers.
  Result<std::shared_ptr<Connection>> opened = Connection::open(dataSource_);
  base::MutexLock lock(mu_);
  if (!opened.ok()) {
    --open_;
    return opened.status();
  }
  ++opened_;
  return opened;
}

Result<GatePass> Pool::holdOffReaders(const Lease& writer) {
  return holdOffReaders(writer.deadline());
}

Result<GatePass> Pool::holdOffReaders(Clock::time_point deadline) {
  const std::chrono::milliseconds bound = timeLeft(deadline);
  if (bound.count() <= 0) return busyStatus();
  return readers_.enter(Gate::Access::kExclusive, bound);
}

void Pool::retire(std::shared_ptr<Connection> connection) {
  {
    base::MutexLock lock(mu_);
    --open_;
    ++retired_;
  }
  // Closes here, outside the lock, as for a surplus connection in giveBack().
  connection.reset();
}

void Pool::giveBack(std::shared_ptr<Connection> connection) {
  connection->endUse();
  giveBackKept(std::move(connection));
}

void Pool::giveBackKept(std::shared_ptr<Connection> connection) {
  if (connection->retired()) return retire(std::move(connection));
  std::shared_ptr<Connection> surplus;
  {
    base::MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
      surplus = std::move(connection);
    }
  }
  // `surplus` closes here, outside the lock, unless a prepared statement is finalizing one of
  // its native statements right now; then the last of them closes it.
}

std::size_t Pool::openConnections() const {
  base::MutexLock lock(mu_);
  return open_;
}

std::size_t Pool::idleConnections() const {
  base::MutexLock lock(mu_);
  return idle_.size();
}

std::uint64_t Pool::connectionsOpened() const {
  base::MutexLock lock(mu_);
  return opened_;
}

std::uint64_t Pool::connectionsRetired() const {
  base::MutexLock lock(mu_);
  return retired_;
}

Lease::Lease(std::shared_ptr<Pool> pool, std::shared_ptr<Connection> connection, GatePass pass,
             Pool::Clock::time_point deadline)
    : pool_(std::move(pool)),
      connection_(std::move(connection)),
      pass_(std::move(pass)),
      deadline_(deadline) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    giveBack();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    pass_ = std::move(other.pass_);
    deadline_ = other.deadline_;
  }
  return *this;
}

void Lease::giveBack() {
  if (connection_ == nullptr) return;
  if (pool_ == nullptr) {
    // Lent out of a batch, which returns the connection itself.
    connection_->endUse();
    connection_ = nullptr;
    return;
  }
  pool_->giveBack(std::move(connection_));
  connection_ = nullptr;
  // Left only now, with the connection idle again, so that the next caller through the gate
  // finds it there rather than opening another. Its statements are reset or finalized by
  // now, so it holds no lock of the file. `pool_` keeps the gate alive until here.
  pass_.release();
  pool_ = nullptr;
}

std::shared_ptr<Connection> Lease::keep() {
  assert(pool_ != nullptr && connection_ != nullptr);
  connection_->endUse();
  // As in giveBack(): the gate is left once the connection's use has ended.
  pass_.release();
  pool_ = nullptr;
  return std::exchange(connection_, nullptr);
}

Binding::Binding(Pool& pool, Pool::Clock::time_point deadline, const Lease* batch,
                 WriteBatch* writes)
    : pool_(&pool), deadline_(deadline), batch_(batch), writes_(writes) {
  assert(currentBinding == nullptr && "bindings of one thread do not nest");
  currentBinding = this;
}

Binding::~Binding() { currentBinding = nullptr; }

const Binding* Binding::current(const Pool& pool) {
  return currentBinding != nullptr && currentBinding->pool_ == &pool ? currentBinding : nullptr;
}

}  // namespace store::sqlite
