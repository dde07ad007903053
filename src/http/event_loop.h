// src/http/event_loop.h
// One event loop: a reactor run by one thread, which owns the sockets of its connections and
// runs everything done with them. Other threads hand it work through post().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/connection_memory.h"

namespace http {

// The tuned numbers of an event loop, and the clock it reads them by.
struct EventLoopOptions {
  // While answers are due from a runner, the loop watches this long (us) for work before it
  // sleeps, where the watch is likely to pay: a hand-over to a sleeping thread costs it a
  // wake-up, more than the work of a small request.
  std::chrono::microseconds longestWatch{50};
  // A lone client's write waits on the disk's syncs: while only writes' answers are due,
  // a few, and they lately took longer than a watch, the loop sleeps until this long (us)
  // before the next is due by the last few waits, then watches for twice this long.
  std::chrono::microseconds early{150};
  // At most this many answers due are a lone client's: for reads, the loop always watches.
  int fewAwaited = 2;
  // The loop watches only while work lately came within this many watches (the gap).
  int watchGapInWatches = 2;
  // The moving averages of the waits take each new wait at 1/averageWeight; a wait longer
  // than gapCapInWatches watches counts as that many in the gap.
  int averageWeight = 4;
  int gapCapInWatches = 4;
  // A watch reads the clock (and yields the core) every turnsPerClock turns, and polls the
  // reactor for the sockets every turnsPerPoll turns; a post makes it poll at once.
  unsigned turnsPerClock = 16;
  unsigned turnsPerPoll = 256;
  // Bytes of the buffer that the loop's connections read into, one read at a time.
  std::size_t readBufferBytes = 64 * 1024;
  // The clock of the watches and the gaps; tests drive their own.
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

// How a loop with answers due waits for work, by how long work lately took to come: the
// rule of EventLoop::run, apart so that it can be tested by outcome. On the loop's thread.
class LoopPace {
 public:
  struct Wait {
    enum class Kind {
      kSleep,  // Sleep until work comes.
      kWatch,  // Watch for `watch`, then sleep.
      kAlarm,  // Sleep for at most `alarm`, then watch for `watch`, then sleep.
    };
    Kind kind = Kind::kSleep;
    std::chrono::nanoseconds alarm{0};
    std::chrono::nanoseconds watch{0};
    bool writesOnly = false;  // Every answer due is a write's.
  };

  explicit LoopPace(const EventLoopOptions& options) : options_(options) {}

  // Requires: awaited > 0 answers due, `writesAwaited` of them writes'.
  Wait choose(int awaited, int writesAwaited) const;

  // Notes that work came `waited` after the loop began the wait `wait`.
  void record(const Wait& wait, std::chrono::nanoseconds waited);

 private:
  const EventLoopOptions& options_;
  std::chrono::nanoseconds gap_{0};       // How long the loop lately waited for work.
  std::chrono::nanoseconds writeGap_{0};  // The same, while only writes' answers were due.
  // How long writes' answers lately took to come, not capped.
  std::chrono::nanoseconds writeWait_{0};
};

class EventLoop {
 public:
  // Sets up the reactor now, while descriptors are to be had: made on first use, it would
  // need some at the moment they run out. Its connections hold memory within `budget`.
  explicit EventLoop(MemoryBudget& budget, EventLoopOptions options = {});
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& io() { return io_; }
  LoopMemory& memory() { return memory_; }

  // Runs the loop on the calling thread until it has no work left. While answers are due
  // from a runner it waits for them as LoopPace chooses: watching before it sleeps where
  // answers lately came within a watch, so that an answer handed back then costs no wake-up.
  void run();

  // Called on the loop's thread as a request goes out to a runner, and as it comes back;
  // `write` for a request whose answer waits for a commit.
  void awaitAnswer(bool write) {
    ++awaited_;
    writesAwaited_ += write ? 1 : 0;
  }
  void answerBack(bool write) {
    --awaited_;
    writesAwaited_ -= write ? 1 : 0;
  }

  // Runs `tasks` on the loop's thread, in order, at the cost of one wake-up. Safe from any
  // thread.
  void post(std::vector<std::function<void()>> tasks);

  // How the loop paces its waits while answers are due; for tests. On the loop's thread.
  const LoopPace& pace() const { return pace_; }

  // A buffer for one read at a time on the loop's thread, shared by its connections.
  // Requires: called on the loop's thread; the bytes are used before the next read.
  std::span<char> readBuffer() { return readBuffer_; }

 private:
  // Polls for `span` while work is posted or sockets are ready; true once some ran.
  bool watchForWork(std::chrono::nanoseconds span);

  const EventLoopOptions options_;
  // One thread runs each loop: the reactor can skip the locking that several would need.
  boost::asio::io_context io_{1};
  LoopMemory memory_;
  std::atomic<std::uint64_t> posts_{0};  // Counts post() calls.
  LoopPace pace_{options_};
  boost::asio::steady_timer nearlyDue_{io_};  // The alarm of LoopPace::Wait::Kind::kAlarm.
  bool rang_ = false;
  std::vector<char> readBuffer_;
  // On the loop's thread only: requests out on runners, and the writes among them.
  int awaited_ = 0;
  int writesAwaited_ = 0;
};

}  // namespace http
