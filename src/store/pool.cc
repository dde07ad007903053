// src/store/pool.cc
#include "store/pool.h"

#include <chrono>
#include <utility>

namespace store {

Result<Lease> Pool::take(Gate::Access access) {
  // The gate first, so that a caller waiting there holds no connection and no lock of the
  // pool. It waits as long as SQLite would for another process's lock, and fails the same way.
  const auto arrived = std::chrono::steady_clock::now();
  Result<GatePass> pass = gate_.enter(access, Connection::kBusyTimeout);
  if (!pass.ok()) return pass.status();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - arrived);
  std::shared_ptr<Connection> connection;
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
    if (idle->servesFile()) {
      connection = std::move(idle);
      break;
    }
    retire(std::move(idle));
  }
  if (connection == nullptr) {
    // Opened outside the lock: a slow open must not hold up the other workers.
    Result<std::shared_ptr<Connection>> opened = Connection::open(dataSource_);
    base::MutexLock lock(mu_);
    if (!opened.ok()) {
      --open_;
      return opened.status();
    }
    ++opened_;
    connection = std::move(opened).value();
  }
  connection->beginUse(Connection::kBusyTimeout - waited);
  return Lease(shared_from_this(), std::move(connection), std::move(pass).value());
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

Lease::Lease(std::shared_ptr<Pool> pool, std::shared_ptr<Connection> connection, GatePass pass)
    : pool_(std::move(pool)), connection_(std::move(connection)), pass_(std::move(pass)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    giveBack();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    pass_ = std::move(other.pass_);
  }
  return *this;
}

void Lease::giveBack() {
  if (connection_ == nullptr) return;
  pool_->giveBack(std::move(connection_));
  connection_ = nullptr;
  // Left only now, with the connection idle again, so that the next caller through the gate
  // finds it there rather than opening another. Its statements are reset or finalized by
  // now, so it holds no lock of the file. `pool_` keeps the gate alive until here.
  pass_.release();
  pool_ = nullptr;
}

}  // namespace store
