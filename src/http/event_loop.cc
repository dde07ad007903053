// src/http/event_loop.cc
#include "http/event_loop.h"

#include <chrono>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace http {

EventLoop::EventLoop(MemoryBudget& budget) : memory_(budget, io_) {
  boost::asio::ip::tcp::socket reactorMadeNow(io_);
}

void EventLoop::run() {
  // A hand-over between threads costs a wake-up of 10-60 us on a virtual machine, more than
  // the work of a small request; polling this long while answers are due saves it.
  constexpr std::chrono::microseconds kPollBeforeSleeping{50};
  for (;;) {
    if (io_.poll() > 0) continue;
    if (awaited_ > 0) {
      const auto until = std::chrono::steady_clock::now() + kPollBeforeSleeping;
      bool ran = false;
      while (!ran && std::chrono::steady_clock::now() < until) ran = io_.poll() > 0;
      if (ran) continue;
    }
    if (io_.run_one() == 0) return;  // Out of work, or stopped.
  }
}

void EventLoop::post(std::vector<std::function<void()>> tasks) {
  boost::asio::post(io_, [tasks = std::move(tasks)] {
    for (const std::function<void()>& task : tasks) task();
  });
}

}  // namespace http
