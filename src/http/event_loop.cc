// src/http/event_loop.cc
#include "http/event_loop.h"

#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/spin_wait.h"

namespace http {

EventLoop::EventLoop(MemoryBudget& budget) : memory_(budget, io_) {
  boost::asio::ip::tcp::socket reactorMadeNow(io_);
}

void EventLoop::run() {
  // A hand-over between threads costs a wake-up of 10-60 us on a virtual machine, more than
  // the work of a small request: while answers are due, the loop watches for them before it
  // sleeps. With many due it watches only while work has been coming within the watch:
  // where the answers of many clients come back in batches, far apart, watching burned a
  // fifth of the CPU that makes them. Writes' answers wait for a commit, which takes as long
  // as the disk's syncs: while only they are due, the watch is kept for them only while they
  // have lately come within it, as they do from a disk that syncs in a few microseconds; from
  // one that takes 700 us, a lone client's every completion watched in vain.
  constexpr std::chrono::microseconds kLongestWatch{50};
  // A client's lone completion waits on the disk's syncs; its answer handed to a sleeping
  // loop cost the writer a system call and the loop a wake-up on a core the scheduler may
  // have given to another thread. The loop sleeps instead until shortly before the answer
  // is due, by the time the last few took, and watches from then on.
  constexpr std::chrono::microseconds kEarly{150};
  for (;;) {
    if (io_.poll() > 0) continue;
    if (awaited_ == 0) {
      if (io_.run_one() == 0) return;  // Out of work, or stopped.
      continue;
    }
    const auto idle = std::chrono::steady_clock::now();
    const bool writesOnly = writesAwaited_ == awaited_;
    std::chrono::nanoseconds& gap = writesOnly ? writeGap_ : gap_;
    const bool watch = (awaited_ <= 2 && !writesOnly) || gap < 2 * kLongestWatch;
    bool worked = false;
    if (watch) {
      worked = watchForWork(kLongestWatch);
    } else if (writesOnly && awaited_ <= 2 && writeWait_ > 2 * kEarly) {
      rang_ = false;
      nearlyDue_.expires_after(writeWait_ - kEarly);
      nearlyDue_.async_wait([this](boost::system::error_code ec) { rang_ = !ec; });
      if (io_.run_one() == 0) return;
      if (rang_) {
        worked = watchForWork(2 * kEarly);
      } else {
        nearlyDue_.cancel();
        worked = true;
      }
    }
    if (!worked && io_.run_one() == 0) return;
    const auto waited = std::chrono::steady_clock::now() - idle;
    if (writesOnly) writeWait_ += (waited - writeWait_) / 4;
    // A moving average of how long work took to come, a long wait counted as a few watches.
    gap += (std::min<std::chrono::nanoseconds>(waited, 4 * kLongestWatch) - gap) / 4;
  }
}

bool EventLoop::watchForWork(std::chrono::nanoseconds span) {
  // Each poll of the reactor is a system call: the watch looks at the count of posts,
  // which needs none, and polls only when it moved, and now and then for the sockets.
  // The thread this loop hands a job to may be woken onto this core, and a watch that
  // keeps it would hold it off for the whole watch: every few turns it yields in our place.
  constexpr unsigned kTurnsPerPoll = 256;
  const base::Spin spin{.span = span, .turnsPerYield = 16};
  std::uint64_t seen = posts_.load(std::memory_order_acquire);
  unsigned turn = 0;
  return base::spinUntil(spin, [&] {
    const std::uint64_t posted = posts_.load(std::memory_order_acquire);
    if (posted == seen && ++turn % kTurnsPerPoll != 0) return false;
    seen = posted;
    return io_.poll() > 0;
  });
}

void EventLoop::post(std::vector<std::function<void()>> tasks) {
  // Counted first: once the tasks are posted the loop may run them, and the last of them may
  // end the loop itself. A watch that sees the count before the tasks only polls once more.
  posts_.fetch_add(1, std::memory_order_release);
  boost::asio::post(io_, [tasks = std::move(tasks)] {
    for (const std::function<void()>& task : tasks) task();
  });
}

}  // namespace http
