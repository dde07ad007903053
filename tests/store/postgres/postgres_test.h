// tests/store/postgres/postgres_test.h
// What the PostgreSQL store's tests share: whether main made a private network, the
// deadlines of their calls, a server that never answers, and a read batch's pace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "store/backend.h"
#include "store/postgres/connection.h"

namespace postgres_test {

// True when the process runs in a network of its own, where servers may listen on TCP.
bool inPrivateNetwork();

// A deadline `ms` milliseconds from now.
inline store::postgres::Clock::time_point in(int ms) {
  return store::postgres::Clock::now() + std::chrono::milliseconds(ms);
}

// The request's bound, for calls that are not about deadlines.
inline store::postgres::Clock::time_point soon() { return in(5000); }

// A TCP port on 127.0.0.1 that takes connections into its backlog and never accepts them:
// the handshake completes, and then nothing is ever said. Wants a private network.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What the workers lend a read batch, for tests that run a runner's batches themselves: every
// job may run, on the steady clock; it counts the reads it is told of.
class Pace final : public store::ReadPace {
 public:
  bool mayRunMore(store::Clock::time_point, std::size_t) const override { return true; }
  store::Clock::time_point now() const override { return store::Clock::now(); }
  void noteReadTime(store::Clock::duration, std::size_t reads) override { noted += reads; }
  std::size_t noted = 0;
};

}  // namespace postgres_test
