// src/http/connection_memory.cc
#include "http/connection_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <boost/asio/post.hpp>

namespace http {
namespace {

// Waiting connections are woken once this much is free again: one read's worth, so that
// each wake-up lets at least one of them move.
constexpr std::size_t kWakeRoom = 64 * 1024;

}  // namespace

std::optional<std::size_t> parseConnectionMemory(const char* text) {
  if (text == nullptr || *text == '\0') return kDefaultConnectionMemory;
  std::string_view rest(text);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::size_t value = 0;
  for (const char c : rest.substr(0, digits)) {
    const auto digit = static_cast<std::size_t>(c - '0');
    // Checked before multiplying, as the sum itself would wrap. Were the maximum 255, 25 followed
    // by 5 would pass, since (255 - 5) / 10 is 25, and 25 followed by 6 would not, since (255 - 6)
    // / 10 is 24.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  rest.remove_prefix(digits);
  std::size_t unit = 1;
  // The suffix must be all that is left: "64M" gives 64 * 1048576 = 67108864, while "64MB" and
  // "64m" give nullopt.
  if (rest == "K")
    unit = std::size_t{1} << 10;
  else if (rest == "M")
    unit = std::size_t{1} << 20;
  else if (rest == "G")
    unit = std::size_t{1} << 30;
  else if (!rest.empty())
    return std::nullopt;
  if (value > std::numeric_limits<std::size_t>::max() / unit) return std::nullopt;
  return value * unit;
}

std::size_t MemoryBudget::room() const {
  const std::size_t now = used();
  // take() counts past the limit, so the plain difference could wrap round to a huge room.
  return now < limit_ ? limit_ - now : 0;
}

void MemoryBudget::give(std::size_t bytes) {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  // With nobody waiting or too little room, giving back takes no lock.
  if (waiting() == 0 || room() < kWakeRoom) return;
  // Held throughout, so that no loop can leave() and be destroyed while it is being woken. wake()
  // only posts, so no connection runs under the lock.
  const base::MutexLock lock(mutex_);
  for (LoopMemory* loop : loops_) loop->wake();
}

void MemoryBudget::enroll(LoopMemory& loop) {
  const base::MutexLock lock(mutex_);
  loops_.push_back(&loop);
}

void MemoryBudget::leave(LoopMemory& loop) {
  const base::MutexLock lock(mutex_);
  loops_.erase(std::remove(loops_.begin(), loops_.end(), &loop), loops_.end());
}

LoopMemory::LoopMemory(MemoryBudget& budget, boost::asio::io_context& io)
    : budget_(budget), io_(io) {
  budget_.enroll(*this);
}

LoopMemory::~LoopMemory() { budget_.leave(*this); }

std::size_t LoopMemory::allowance(MemoryWaiter& who, std::size_t held, std::size_t wanted) {
  if (turn_ == &who) return wanted;
  if (const std::size_t room = budget_.room(); room > 0) return std::min(wanted, room);
  // Holding 10 KiB and wanting 64 KiB, a connection gets 6 KiB here.
  if (held < kSmallHolding) return std::min(wanted, kSmallHolding - held);
  if (turn_ == nullptr) {
    turn_ = &who;
    return wanted;
  }
  return 0;
}

void LoopMemory::wait(MemoryWaiter& who) {
  waiters_.push_back(&who);
  // The list belongs to the loop's thread; these counts mirror its length for wake() and give(),
  // which other threads call.
  waitingHere_.fetch_add(1, std::memory_order_relaxed);
  budget_.waiting_.fetch_add(1, std::memory_order_relaxed);
}

void LoopMemory::cancel(MemoryWaiter& who) {
  // The counts drop only if `who` was still queued: resumeWaiters() has already counted out those
  // it took.
  if (const auto it = std::find(waiters_.begin(), waiters_.end(), &who); it != waiters_.end()) {
    waiters_.erase(it);
    waitingHere_.fetch_sub(1, std::memory_order_relaxed);
    budget_.waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  giveUpTurn(who);
}

void LoopMemory::giveUpTurn(MemoryWaiter& who) {
  if (turn_ != &who) return;
  turn_ = nullptr;
  if (!waiters_.empty()) wake();
}

void LoopMemory::wake() {
  if (waitingHere_.load(std::memory_order_relaxed) == 0) return;
  // One posted pass serves all the wakes that come before it runs.
  if (wakePosted_.exchange(true)) return;
  boost::asio::post(io_, [this] {
    // Cleared before the pass, so that a wake during it posts another one.
    wakePosted_ = false;
    resumeWaiters();
  });
}

void LoopMemory::resumeWaiters() {
  // Those waiting now, longest first; one that must wait again goes to the back of the line.
  // Once the turn is taken and the budget is full again, the rest wait on.
  for (std::size_t n = waiters_.size(); n > 0 && !waiters_.empty(); --n) {
    // While the turn is free the pass goes on even without room, since allowance() can then give
    // the turn to the next in line.
    if (turn_ != nullptr && budget_.room() < kWakeRoom) break;
    MemoryWaiter* next = waiters_.front();
    // Out of the queue before the call, which may wait() again.
    waiters_.pop_front();
    waitingHere_.fetch_sub(1, std::memory_order_relaxed);
    budget_.waiting_.fetch_sub(1, std::memory_order_relaxed);
    next->memoryFreed();
  }
}

}  // namespace http
