// src/http/event_loop.cc
#include "http/event_loop.h"

#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/spin_wait.h"

namespace http {

LoopPace::Wait LoopPace::choose(int awaited, int writesAwaited) const {
  Wait wait;
  wait.writesOnly = writesAwaited == awaited;
  const std::chrono::nanoseconds gap = wait.writesOnly ? writeGap_ : gap_;
  const bool few = awaited <= options_.fewAwaited;
  // A lone client's reads come back within a watch; many clients' answers, or writes', are
  // watched for only while they lately came within it.
  if ((few && !wait.writesOnly) || gap < options_.watchGapInWatches * options_.longestWatch) {
    wait.kind = Wait::Kind::kWatch;
    wait.watch = options_.longestWatch;
  } else if (wait.writesOnly && few && writeWait_ > 2 * options_.early) {
    wait.kind = Wait::Kind::kAlarm;
    wait.alarm = writeWait_ - options_.early;
    wait.watch = 2 * options_.early;
  }
  return wait;
}

void LoopPace::record(const Wait& wait, std::chrono::nanoseconds waited) {
  const int weight = options_.averageWeight;
  if (wait.writesOnly) writeWait_ += (waited - writeWait_) / weight;
  std::chrono::nanoseconds& gap = wait.writesOnly ? writeGap_ : gap_;
  const std::chrono::nanoseconds capped = options_.gapCapInWatches * options_.longestWatch;
  gap += (std::min<std::chrono::nanoseconds>(waited, capped) - gap) / weight;
}

EventLoop::EventLoop(MemoryBudget& budget, EventLoopOptions options)
    : options_(options), memory_(budget, io_), readBuffer_(options_.readBufferBytes) {
  boost::asio::ip::tcp::socket reactorMadeNow(io_);
}

void EventLoop::run() {
  for (;;) {
    if (io_.poll() > 0) continue;
    if (awaited_ == 0) {
      if (io_.run_one() == 0) return;  // Out of work, or stopped.
      continue;
    }
    const auto idle = options_.now();
    const LoopPace::Wait wait = pace_.choose(awaited_, writesAwaited_);
    bool worked = false;
    switch (wait.kind) {
      case LoopPace::Wait::Kind::kWatch:
        worked = watchForWork(wait.watch);
        break;
      case LoopPace::Wait::Kind::kAlarm:
        rang_ = false;
        nearlyDue_.expires_after(wait.alarm);
        nearlyDue_.async_wait([this](boost::system::error_code ec) { rang_ = !ec; });
        if (io_.run_one() == 0) return;
        if (rang_) {
          worked = watchForWork(wait.watch);
        } else {
          nearlyDue_.cancel();  // Work came first.
          worked = true;
        }
        break;
      case LoopPace::Wait::Kind::kSleep:
        break;
    }
    if (!worked && io_.run_one() == 0) return;
    pace_.record(wait, options_.now() - idle);
  }
}

bool EventLoop::watchForWork(std::chrono::nanoseconds span) {
  // Each poll of the reactor is a system call: the watch looks at the count of posts,
  // which needs none, and polls only when it moved, and now and then for the sockets.
  // The thread this loop hands a job to may be woken onto this core, and a watch that
  // keeps it would hold it off for the whole watch: every few turns it yields in our place.
  const base::Spin spin{.span = span, .turnsPerYield = options_.turnsPerClock};
  std::uint64_t seen = posts_.load(std::memory_order_acquire);
  unsigned turn = 0;
  return base::spinUntil(
      spin,
      [&] {
        const std::uint64_t posted = posts_.load(std::memory_order_acquire);
        if (posted == seen && ++turn % options_.turnsPerPoll != 0) return false;
        seen = posted;
        return io_.poll() > 0;
      },
      options_.now);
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
