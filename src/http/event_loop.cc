// src/http/event_loop.cc
#include "http/event_loop.h"

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace http {

EventLoop::EventLoop() { boost::asio::ip::tcp::socket reactorMadeNow(io_); }

void EventLoop::post(std::vector<std::function<void()>> tasks) {
  boost::asio::post(io_, [tasks = std::move(tasks)] {
    for (const std::function<void()>& task : tasks) task();
  });
}

}  // namespace http
