// tests/http/http_server_fd_limit_test.cc
// The accept loop near the open-file limit: it leaves a reserve of descriptors free of
// connections, logs and backs off when accepting fails for want of descriptors, and accepts
// again once they are free. An executable of its own, since it lowers a process-wide limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "log/console.h"
#include "support/captured_fd.h"
#include "support/http_client.h"

namespace {

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

class HelloHandler final : public http::RequestHandler {
 public:
  void serve(http::Request&, http::ResponseSink& response) override {
    response.writeHead(200, {{"Content-Type", "text/plain"}});
    (void)response.writeBody("hello");
  }
};

// The limit that leaves `room` descriptors beyond those open now. Numbers above the limit
// may be open too (inherited from the caller): they count against it, and leave more free
// numbers below it.
rlim_t limitLeavingRoomFor(int room) {
  rlimit current{};
  ::getrlimit(RLIMIT_NOFILE, &current);
  rlim_t open = 0;
  for (rlim_t fd = 0; fd < std::min<rlim_t>(current.rlim_cur, 1 << 20); ++fd)
    open += ::fcntl(static_cast<int>(fd), F_GETFD) != -1 || errno != EBADF ? 1 : 0;
  return open + static_cast<rlim_t>(room);
}

// Lowers the soft limit on open files, and restores it on every way out of the test.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Descriptors taken from the process until closed; take() stops at the first failure.
class HeldDescriptors {
 public:
  ~HeldDescriptors() { release(); }
  int take(int most) {
    int taken = 0;
    for (; taken < most; ++taken) {
      const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    return taken;
  }
  void release() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// A server listening on a free port, logging to a capture; serving starts on start(), once
// the test has set up the descriptors it counts with, and ends with the fixture.
class FdLimitTest : public testing::Test {
 protected:
  FdLimitTest()
      : console_({.mode = logs::Mode::kRelease, .outFd = errors_.fd(), .errFd = errors_.fd()}),
        server_(handler_, console_) {}
  ~FdLimitTest() override {
    server_.stop();
    if (serving_.joinable()) serving_.join();
  }
  void SetUp() override { ASSERT_FALSE(server_.listen("127.0.0.1", 0)); }

  void start() {
    serving_ = std::thread([this] { served_ = server_.serve(); });
  }
  std::uint16_t port() const { return server_.port(); }
  std::string log() const { return errors_.contents(); }

  // The back-off line for an accept that found no descriptor, after a wait of `wait`.
  std::string backOffLine(std::string_view wait) const {
    return "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port()) +
           ": accept: too many open files; retrying in " + std::string(wait) + "\n";
  }
  bool waitForLog(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::string stopServing() {
    server_.stop();
    serving_.join();
    return served_;
  }

 private:
  support::CapturedFd errors_;
  const logs::Console console_;
  HelloHandler handler_;
  http::HttpServer server_;
  std::thread serving_;
  std::string served_ = "serve() did not return";
};

TEST_F(FdLimitTest, LeavesAReserveFreeAndAcceptsAgainOnceAConnectionEnds) {
  // The room of 128 + 3 descriptors leaves 64 free after 67 connections. Every client socket
  // exists before serving starts, so it counts as open at start: connecting takes no
  // descriptor more.
  constexpr int kReserve = 64;
  constexpr int kAccepted = kReserve + 3;
  std::vector<std::unique_ptr<support::HttpClient>> held;
  for (int i = 0; i < kAccepted; ++i) held.push_back(std::make_unique<support::HttpClient>());
  support::HttpClient waiting;
  const ScopedFileLimit limit(limitLeavingRoomFor(2 * kReserve + 3));
  ASSERT_TRUE(limit.ok());
  start();

  for (auto& client : held) {
    ASSERT_TRUE(client->connect(port())) << client->error();
    ASSERT_TRUE(client->send(kRequest));
    ASSERT_TRUE(client->readAnswer()) << client->error();
  }
  ASSERT_TRUE(waiting.connect(port())) << waiting.error();  // Into the backlog.
  ASSERT_TRUE(waiting.send(kRequest));
  ASSERT_TRUE(waitForLog(backOffLine("10ms"))) << log();
  EXPECT_NE(log().find(backOffLine("5ms")), std::string::npos) << log();

  HeldDescriptors reserve;
  EXPECT_EQ(reserve.take(kReserve), kReserve);
  reserve.release();

  held.front().reset();  // Its connection ends, and with it the pause.
  const auto answer = waiting.readAnswer();
  ASSERT_TRUE(answer) << waiting.error();
  EXPECT_EQ(answer->body, "hello");
  for (auto& client : held) {
    if (!client) continue;
    ASSERT_TRUE(client->send(kRequest));
    EXPECT_TRUE(client->readAnswer()) << client->error();
  }
  EXPECT_EQ(stopServing(), "");
}

// Descriptors taken by something other than connections: accepting itself fails.
TEST_F(FdLimitTest, BacksOffWhileAcceptingFailsAndAcceptsOnceDescriptorsAreFree) {
#ifdef TALLY_UNDEFINED_SANITIZER
  // The sanitizer checks that an object's memory is readable through a pipe of its own; with
  // no descriptor left that check fails and reports a fault that is not there.
  GTEST_SKIP() << "needs descriptors the undefined-behaviour sanitizer takes; runs in release";
#endif
  support::HttpClient first(port());
  support::HttpClient waiting;
  const ScopedFileLimit limit(limitLeavingRoomFor(200));
  ASSERT_TRUE(limit.ok());
  start();
  // Once `first` is answered, serving has counted its descriptors and holds its connection.
  ASSERT_TRUE(first.send(kRequest));
  ASSERT_TRUE(first.readAnswer()) << first.error();
  HeldDescriptors taken;
  ASSERT_LT(taken.take(1000), 1000);  // Up to the limit.

  ASSERT_TRUE(waiting.connect(port())) << waiting.error();
  ASSERT_TRUE(waiting.send(kRequest));
  ASSERT_TRUE(waitForLog(backOffLine("10ms"))) << log();
  EXPECT_NE(log().find(backOffLine("5ms")), std::string::npos) << log();

  taken.release();
  const auto answer = waiting.readAnswer();
  ASSERT_TRUE(answer) << waiting.error();
  EXPECT_EQ(answer->body, "hello");
  EXPECT_EQ(stopServing(), "");
}

}  // namespace
