// tests/http/handler_memory_test.cc
// The room in a connection for its socket's wait: each wait in flight has memory of its own,
// the room when it is free, and the room is free again once the wait's handler runs.
#include "http/handler_memory.h"

#include <sys/socket.h>

#include <string>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

TEST(HandlerMemory, GivesTheRoomToOneOperationAtATime) {
  http::HandlerMemory memory;
  void* room = memory.claim(http::HandlerMemory::kBytes);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(memory.claim(1), nullptr);  // Taken.
  int elsewhere = 0;
  EXPECT_FALSE(memory.release(&elsewhere));  // Not the room: left to its own allocator.
  EXPECT_TRUE(memory.release(room));
  EXPECT_EQ(memory.claim(http::HandlerMemory::kBytes + 1), nullptr);  // Too large.
  EXPECT_EQ(memory.claim(8), room);
}

// Two waits in flight on one room, as a connection's wait and a later one would be if they
// overlapped: the second must not be laid over the first.
TEST(HandlerMemory, WaitsInFlightTogetherEachHaveTheirOwnMemory) {
  asio::io_context io;
  Socket a(io), b(io), c(io), d(io);
  asio::local::connect_pair(a, b);
  asio::local::connect_pair(c, d);
  http::HandlerMemory memory;
  std::string seen;
  const auto wait = [&](Socket& socket, const std::string& tag) {
    socket.async_wait(Socket::wait_read,
                      asio::bind_allocator(
                          http::HandlerAllocator<void>(memory),
                          [&seen, tag](boost::system::error_code ec) { seen += ec ? "!" : tag; }));
  };
  wait(a, "a");
  wait(c, "c");
  asio::write(d, asio::buffer("x", 1));
  asio::write(b, asio::buffer("x", 1));
  io.run();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_NE(seen.find('a'), std::string::npos);
  EXPECT_NE(seen.find('c'), std::string::npos);
  // Both operations are over: the room is free again.
  void* room = memory.claim(8);
  EXPECT_NE(room, nullptr);
  memory.release(room);
}

}  // namespace
