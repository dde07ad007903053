// src/http/connection_memory.h
// The memory that connections hold for their requests (bytes received and not yet parsed,
// heads, framed bodies, answers waiting to be written): one budget counts it for the whole
// process, and each loop keeps the connections that wait for room in it. When the budget is
// full, a connection that holds more than a little stops reading and leaves its peer's bytes
// in the socket, where the kernel's flow control holds the peer back, until memory frees.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/thread_annotations.h"

namespace http {

// What connections may hold in all when nothing else is set: room for a few hundred requests
// at the largest limits on a small machine.
inline constexpr std::size_t kDefaultConnectionMemory = std::size_t{256} * 1024 * 1024;
// The environment variable that sets the budget: bytes, or a number followed by K, M or G.
inline constexpr std::string_view kConnectionMemoryVariable = "TALLY_CONNECTION_MEMORY";

// The budget `text` names: a decimal number of bytes, optionally followed by K, M or G
// (powers of 1024); nullptr or empty gives the default. Nullopt for anything else.
std::optional<std::size_t> parseConnectionMemory(const char* text);

// A connection holding less than this may always read up to this much, however full the
// budget is: small requests are read and served through any flood.
inline constexpr std::size_t kSmallHolding = 16 * 1024;

class LoopMemory;

// Safe for use from every thread: counting is one atomic operation.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  // What is left below the limit.
  std::size_t room() const;
  // Connections waiting for room, on all loops.
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // Counts `bytes` more held, whether or not they fit.
  void take(std::size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  // Counts `bytes` given back; with room again, the loops whose connections wait try again.
  void give(std::size_t bytes);

 private:
  friend class LoopMemory;
  void enroll(LoopMemory& loop);
  void leave(LoopMemory& loop);

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> waiting_{0};
  base::Mutex mutex_;
  std::vector<LoopMemory*> loops_ TALLY_GUARDED_BY(mutex_);
};

// A connection that may wait for room in the budget.
class MemoryWaiter {
 public:
  // Called on its loop's thread once it may try to read again.
  virtual void memoryFreed() = 0;

 protected:
  ~MemoryWaiter() = default;
};

// One loop's part of the budget. All but wake() on the loop's thread only.
//
// Progress: a waiting connection holds bytes that only its own request's end gives back, so
// connections that all wait would wait for ever. Each loop therefore gives one connection
// at a time the turn: it reads on past the limit until its request is framed, then passes
// the turn to the connection that has waited longest. While a loop has waiting connections
// the turn is never free, so one of them always moves as fast as its peer sends; memory
// beyond the limit stays below one request's worth for each loop, plus kSmallHolding for
// each connection.
class LoopMemory {
 public:
  LoopMemory(MemoryBudget& budget, boost::asio::io_context& io);
  ~LoopMemory();
  LoopMemory(const LoopMemory&) = delete;
  LoopMemory& operator=(const LoopMemory&) = delete;

  MemoryBudget& budget() { return budget_; }

  // How many of `wanted` bytes `who`, which holds `held`, may read now: up to the room
  // left; while it holds the turn (taken here when free), all of them; when it holds less
  // than kSmallHolding, up to that much in all. 0 means that it must wait().
  std::size_t allowance(MemoryWaiter& who, std::size_t held, std::size_t wanted);
  // Queues `who` until memory frees or the turn comes to it; then its memoryFreed() runs.
  void wait(MemoryWaiter& who);
  // Takes `who` out of the queue and gives up its turn, as it ends.
  void cancel(MemoryWaiter& who);
  // `who` reads no more for its request: the turn, if it had it, goes to the next in line.
  void giveUpTurn(MemoryWaiter& who);

  // From any thread: the waiting connections try again soon, on the loop's thread.
  void wake();

 private:
  void resumeWaiters();

  MemoryBudget& budget_;
  boost::asio::io_context& io_;
  std::list<MemoryWaiter*> waiters_;  // Longest waiting first.
  MemoryWaiter* turn_ = nullptr;
  std::atomic<std::size_t> waitingHere_{0};
  std::atomic<bool> wakePosted_{false};
};

}  // namespace http
