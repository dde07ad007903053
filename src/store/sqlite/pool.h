// src/store/sqlite/pool.h
// The connections of one data source: opened on demand with no limit, the most recently
// returned reused first, at most 2 kept idle, each taken through the pool's gates. Safe for
// concurrent use; its lock is never held while SQLite runs or while a caller waits at a gate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "store/sqlite/connection.h"
#include "store/sqlite/gate.h"
#include "store/status.h"

namespace store::sqlite {

class Lease;
class WriteBatch;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr std::size_t kMaxIdle = 2;
  using Clock = std::chrono::steady_clock;

  explicit Pool(std::string dataSource) : dataSource_(std::move(dataSource)) {}

  // Takes the most recently returned idle connection that still serves the file (closing
  // those that do not, see Connection::servesFile) or opens one. A read (kShared) first goes
  // through the readers' gate, a write (kExclusive) through the writers' gate, where one write
  // of this process goes at a time; readers are held off only by holdOffReaders().
  // Fails with "database is locked" when the gate does not let the caller through within its
  // bound (see Binding), or with the open error; the pool is as before either way.
  // Requires: the calling thread holds no lease of this pool, unless no other thread can ask
  // for exclusive access meanwhile (see Gate::enter).
  Result<Lease> take(Gate::Access access);
  // The same, but offered `kept` first, a connection the caller kept out of the pool after
  // an earlier take (see Lease::keep): it serves the lease when it still serves the file, and
  // is closed when not. Either way it is the pool's again, as any lease's connection is.
  Result<Lease> take(Gate::Access access, std::shared_ptr<Connection> kept);
  // Returns a connection kept out of the pool, as a lease's return would: into the idle list,
  // or closed past kMaxIdle.
  void giveBackKept(std::shared_ptr<Connection> kept);

  // Waits until this process's readers are through, then keeps new ones out until the pass
  // is released: a writer holding SQLite's RESERVED lock then commits without meeting them.
  // Fails with "database is locked" once the lease's deadline passes.
  Result<GatePass> holdOffReaders(const Lease& writer);
  // The same, failing once `deadline` passes.
  Result<GatePass> holdOffReaders(Clock::time_point deadline);

  std::size_t openConnections() const;
  std::size_t idleConnections() const;
  std::uint64_t connectionsOpened() const;
  std::uint64_t connectionsRetired() const;  // Closed because they no longer served the file.

 private:
  friend class Lease;
  friend class Binding;
  Result<std::shared_ptr<Connection>> takeConnection();
  // Ends the connection's use, then gives it back as giveBackKept() does.
  void giveBack(std::shared_ptr<Connection> connection);
  void retire(std::shared_ptr<Connection> connection);

  const std::string dataSource_;
  Gate readers_;  // Shared for reads, exclusive while a writer commits.
  Gate writers_;  // Exclusive only: writes of this process, one at a time.
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<Connection>> idle_ TALLY_GUARDED_BY(mu_);  // Most recent last.
  std::size_t open_ TALLY_GUARDED_BY(mu_) = 0;                           // In use or idle.
  std::uint64_t opened_ TALLY_GUARDED_BY(mu_) = 0;
  std::uint64_t retired_ TALLY_GUARDED_BY(mu_) = 0;
};

// A connection taken from the pool and the pass through its gate: the connection is returned,
// then the gate left, on destruction or giveBack(). A lease lent out of a batch (see Binding)
// only ends its use of the connection, which the batch keeps.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::shared_ptr<Connection> connection, GatePass pass,
        Pool::Clock::time_point deadline);
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { giveBack(); }

  // Returns the connection now; a second call does nothing.
  void giveBack();
  // Ends the use and leaves the gate like giveBack(), but keeps the connection out of the
  // pool, still counted open, for the caller to offer to its next take or give back itself
  // (Pool::giveBackKept). Requires: a lease taken from the pool, not lent out of a batch.
  std::shared_ptr<Connection> keep();

  // Requires: the connection has not been given back.
  Connection& connection() const { return *connection_; }
  const std::shared_ptr<Connection>& shared() const { return connection_; }
  // When the operation that took the lease must have ended, counted from its arrival.
  Pool::Clock::time_point deadline() const { return deadline_; }

 private:
  friend class Pool;
  std::shared_ptr<Pool> pool_;  // Null for a lease lent out of a batch.
  std::shared_ptr<Connection> connection_;
  GatePass pass_;  // Through one of pool_'s gates.
  Pool::Clock::time_point deadline_;
};

// What one request's store calls on this thread work under while the binding lives: its own
// deadline (kBusyTimeout after its arrival) bounds every wait, and, when `batch` is given, its
// reads run on that connection, inside the read transaction the batch holds, without a gate
// of their own. With `writes` as well, its writes too run there, inside the transaction of the
// writer's batch (see WriteBatch). Bindings of one thread do not nest. Not shared between
// threads.
class Binding {
 public:
  Binding(Pool& pool, Pool::Clock::time_point deadline, const Lease* batch = nullptr,
          WriteBatch* writes = nullptr);
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // The binding of `pool` on the calling thread, or nullptr.
  static const Binding* current(const Pool& pool);

  Pool::Clock::time_point deadline() const { return deadline_; }
  const Lease* batch() const { return batch_; }
  WriteBatch* writes() const { return writes_; }

 private:
  const Pool* pool_;
  Pool::Clock::time_point deadline_;
  const Lease* batch_;
  WriteBatch* writes_;
};

// The failure of a wait that ran out of time: what SQLite reports when its busy timeout ends.
Status busyStatus();

}  // namespace store::sqlite
