// src/store/pool.h
// The connections of one data source: opened on demand with no limit, the most recently
// returned reused first, at most 2 kept idle, each taken through the pool's gate. Safe for
// concurrent use; its lock is never held while SQLite runs or while a caller waits at the gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "store/connection.h"
#include "store/gate.h"
#include "store/status.h"

namespace store {

class Lease;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr std::size_t kMaxIdle = 2;

  explicit Pool(std::string dataSource) : dataSource_(std::move(dataSource)) {}

  // Goes through the gate with `access` (shared to read, exclusive to write), then takes the
  // most recently returned idle connection that still serves the file (closing those that
  // do not, see Connection::servesFile) or opens one. Fails with "database is locked" when
  // the gate does not let the caller through within the busy timeout, or with the open error;
  // the pool is as before either way.
  // Requires: the calling thread holds no lease of this pool, unless no other thread can ask
  // for exclusive access meanwhile (see Gate::enter).
  Result<Lease> take(Gate::Access access);

  std::size_t openConnections() const;
  std::size_t idleConnections() const;
  std::uint64_t connectionsOpened() const;
  std::uint64_t connectionsRetired() const;  // Closed because they no longer served the file.

 private:
  friend class Lease;
  void giveBack(std::shared_ptr<Connection> connection);
  void retire(std::shared_ptr<Connection> connection);

  const std::string dataSource_;
  Gate gate_;
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<Connection>> idle_ TALLY_GUARDED_BY(mu_);  // Most recent last.
  std::size_t open_ TALLY_GUARDED_BY(mu_) = 0;                           // In use or idle.
  std::uint64_t opened_ TALLY_GUARDED_BY(mu_) = 0;
  std::uint64_t retired_ TALLY_GUARDED_BY(mu_) = 0;
};

// A connection taken from the pool and the pass through its gate: the connection is returned,
// then the gate left, on destruction or giveBack().
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::shared_ptr<Connection> connection, GatePass pass);
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { giveBack(); }

  // Returns the connection now; a second call does nothing.
  void giveBack();

  // Requires: the connection has not been given back.
  Connection& connection() const { return *connection_; }
  const std::shared_ptr<Connection>& shared() const { return connection_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Connection> connection_;
  GatePass pass_;  // Through pool_->gate_.
};

}  // namespace store
