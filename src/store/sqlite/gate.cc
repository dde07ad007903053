// src/store/sqlite/gate.cc
#include "store/sqlite/gate.h"

#include <cassert>
#include <condition_variable>
#include <utility>

#include <sqlite3.h>

namespace store::sqlite {

// A caller queued at the gate. It lives on the caller's stack, so that a wait allocates
// nothing, and has a condition of its own, so that letting one through wakes nobody else.
struct Gate::Waiter {
  explicit Waiter(Access a) : access(a) {}

  const Access access;
  bool admitted = false;  // Guarded by the gate's mu_.
  std::condition_variable wake;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

Gate::~Gate() {
  assert(shared_ == 0 && !exclusive_ && head_ == nullptr && "a gate died while in use");
}

Result<GatePass> Gate::enter(Access access, std::chrono::milliseconds bound) {
  base::MutexLock lock(mu_);
  if (head_ == nullptr && canGo(access)) {
    if (access == Access::kShared) {
      ++shared_;
    } else {
      exclusive_ = true;
    }
    return GatePass(this, access);
  }

  Waiter self(access);
  self.prev = tail_;
  (tail_ != nullptr ? tail_->next : head_) = &self;
  tail_ = &self;
  ++waiting_;
  ++queuedEver_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  if (!lock.waitUntil(self.wake, deadline, [&self] { return self.admitted; })) {
    unlink(&self);
    // A writer that gives up may have been all that held back the readers behind it.
    admitWaiting();
    // What SQLite itself reports when its busy timeout runs out.
    return Status(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY));
  }
  return GatePass(this, access);
}

void Gate::leave(Access access) {
  base::MutexLock lock(mu_);
  if (access == Access::kShared) {
    assert(shared_ > 0);
    --shared_;
  } else {
    assert(exclusive_);
    exclusive_ = false;
  }
  admitWaiting();
}

void Gate::admitWaiting() {
  while (head_ != nullptr && canGo(head_->access)) {
    Waiter* waiter = head_;
    if (waiter->access == Access::kShared) {
      ++shared_;
    } else {
      exclusive_ = true;
    }
    unlink(waiter);
    waiter->admitted = true;
    // Notified under the lock: once it is released the waiter may return and its condition
    // be gone.
    waiter->wake.notify_one();
  }
}

void Gate::unlink(Waiter* waiter) {
  (waiter->prev != nullptr ? waiter->prev->next : head_) = waiter->next;
  (waiter->next != nullptr ? waiter->next->prev : tail_) = waiter->prev;
  waiter->prev = waiter->next = nullptr;
  --waiting_;
}

std::size_t Gate::waiting() const {
  base::MutexLock lock(mu_);
  return waiting_;
}

std::uint64_t Gate::queuedEver() const {
  base::MutexLock lock(mu_);
  return queuedEver_;
}

std::size_t Gate::sharedHolders() const {
  base::MutexLock lock(mu_);
  return shared_;
}

bool Gate::exclusiveHeld() const {
  base::MutexLock lock(mu_);
  return exclusive_;
}

GatePass::GatePass(GatePass&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), access_(other.access_) {}

GatePass& GatePass::operator=(GatePass&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    access_ = other.access_;
  }
  return *this;
}

void GatePass::release() {
  if (gate_ == nullptr) return;
  std::exchange(gate_, nullptr)->leave(access_);
}

}  // namespace store::sqlite
