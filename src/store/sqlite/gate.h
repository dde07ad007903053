// src/store/sqlite/gate.h
// A fair reader/writer gate: callers go through in the order they arrive, a run of shared
// callers together, an exclusive one alone, and each waits no longer than the bound it names.
// The pool puts every operation through it, so that the process's own connections never meet
// each other's SQLite file locks. Safe for concurrent use by any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/thread_annotations.h"
#include "store/status.h"

namespace store::sqlite {

class GatePass;

class Gate {
 public:
  enum class Access { kShared, kExclusive };

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate();  // Requires: no pass is held and nobody waits.

  // Lets the caller through once everyone who arrived before it has gone through or given up
  // and `access` is free: shared passes go along with each other, an exclusive one alone.
  // After waiting `bound` it fails with SQLite's busy status, "database is locked", and
  // leaves the queue as if it had never come.
  // Requires: the calling thread holds no pass of this gate, unless no exclusive caller can
  // arrive meanwhile; otherwise it waits for itself until the bound fails it.
  Result<GatePass> enter(Access access, std::chrono::milliseconds bound);

  // Figures for tests.
  std::size_t waiting() const;        // Callers queued, not yet through.
  std::uint64_t queuedEver() const;   // Callers that have had to queue, through or not.
  std::size_t sharedHolders() const;  // Shared passes held now.
  bool exclusiveHeld() const;

 private:
  friend class GatePass;
  struct Waiter;

  void leave(Access access);
  // Lets through the waiters at the head of the queue that can go now.
  void admitWaiting() TALLY_REQUIRES(mu_);
  bool canGo(Access access) const TALLY_REQUIRES(mu_) {
    return !exclusive_ && (access == Access::kShared || shared_ == 0);
  }
  void unlink(Waiter* waiter) TALLY_REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::size_t shared_ TALLY_GUARDED_BY(mu_) = 0;
  bool exclusive_ TALLY_GUARDED_BY(mu_) = false;
  Waiter* head_ TALLY_GUARDED_BY(mu_) = nullptr;  // The queue, oldest first; each on its stack.
  Waiter* tail_ TALLY_GUARDED_BY(mu_) = nullptr;
  std::size_t waiting_ TALLY_GUARDED_BY(mu_) = 0;
  std::uint64_t queuedEver_ TALLY_GUARDED_BY(mu_) = 0;
};

// Being through a gate: held until release() or destruction. Moves, never copies; not shared
// between threads, though it may be released on another thread than the one that entered.
class GatePass {
 public:
  GatePass() = default;  // Holds nothing.
  GatePass(GatePass&& other) noexcept;
  GatePass& operator=(GatePass&& other) noexcept;
  ~GatePass() { release(); }

  // Leaves the gate, letting the next waiters through; a second call does nothing.
  // Requires: the gate is still there.
  void release();

 private:
  friend class Gate;
  GatePass(Gate* gate, Gate::Access access) : gate_(gate), access_(access) {}

  Gate* gate_ = nullptr;
  Gate::Access access_ = Gate::Access::kShared;
};

}  // namespace store::sqlite
