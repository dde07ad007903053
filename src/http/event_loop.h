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

class EventLoop {
 public:
  // Sets up the reactor now, while descriptors are to be had: made on first use, it would
  // need some at the moment they run out. Its connections hold memory within `budget`.
  explicit EventLoop(MemoryBudget& budget);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& io() { return io_; }
  LoopMemory& memory() { return memory_; }

  // Runs the loop on the calling thread until it has no work left. While answers are awaited
  // from a runner and have lately come back within a moment, it watches that long before it
  // sleeps, so that an answer handed back then costs no wake-up of the loop's thread.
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

  // A buffer for one read at a time on the loop's thread, shared by its connections.
  // Requires: called on the loop's thread; the bytes are used before the next read.
  std::span<char> readBuffer() { return readBuffer_; }

 private:
  // Polls for `span` while work is posted or sockets are ready; true once some ran.
  bool watchForWork(std::chrono::nanoseconds span);

  // One thread runs each loop: the reactor can skip the locking that several would need.
  boost::asio::io_context io_{1};
  LoopMemory memory_;
  std::atomic<std::uint64_t> posts_{0};   // Counts post() calls.
  std::chrono::nanoseconds gap_{0};       // How long the loop lately waited for work.
  std::chrono::nanoseconds writeGap_{0};  // The same, while only writes' answers were due.
  // How long a few writes' answers lately took to come, not capped; and the alarm that wakes
  // the loop a little before the next is due.
  std::chrono::nanoseconds writeWait_{0};
  boost::asio::steady_timer nearlyDue_{io_};
  bool rang_ = false;
  std::vector<char> readBuffer_ = std::vector<char>(64 * 1024);
  // On the loop's thread only: requests out on runners, and the writes among them.
  int awaited_ = 0;
  int writesAwaited_ = 0;
};

}  // namespace http
