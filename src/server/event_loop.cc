// src/server/event_loop.cc
#include "server/event_loop.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace server {

// The throwaway socket creates the reactor of io_ up front.
EventLoop::EventLoop() { boost::asio::ip::tcp::socket reactorMadeNow(io_); }

void EventLoop::post(std::vector<std::function<void()>> tasks) {
  // One handler runs the whole batch in order; a throw skips the rest.
  boost::asio::post(io_, [tasks = std::move(tasks)] {
    for (const std::function<void()>& task : tasks) task();
  });
}

}  // namespace server
