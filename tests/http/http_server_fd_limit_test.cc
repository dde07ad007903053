// tests/http/http_server_fd_limit_test.cc
// The accept loop at the open-file limit: it logs, backs off and accepts again once
// descriptors are free. An executable of its own, since it lowers a process-wide limit.
#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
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

class HelloHandler final : public http::RequestHandler {
 public:
  void serve(http::Request&, http::ResponseSink& response) override {
    response.writeHead(200, {{"Content-Type", "text/plain"}});
    (void)response.writeBody("hello");
  }
};

// The limit that leaves exactly `room` descriptors to open: new descriptors take the lowest
// free numbers, and the limit bounds the numbers.
rlim_t limitLeavingRoomFor(int room) {
  int fd = 0;
  for (int free = 0;; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++free == room) break;
  }
  return static_cast<rlim_t>(fd) + 1;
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

TEST(HttpServerFdLimit, AcceptsAgainOnceDescriptorsAreFree) {
#ifdef TALLY_UNDEFINED_SANITIZER
  // The sanitizer checks that an object's memory is readable through a pipe of its own; with
  // no descriptor left that check fails and reports a fault that is not there.
  GTEST_SKIP() << "needs descriptors the undefined-behaviour sanitizer takes; runs in release";
#endif
  support::CapturedFd errors;
  const logs::Console console(
      {.mode = logs::Mode::kRelease, .outFd = errors.fd(), .errFd = errors.fd()});
  HelloHandler handler;
  http::HttpServer server(handler, console);
  ASSERT_FALSE(server.listen("127.0.0.1", 0));
  std::string served = "serve() did not return";
  std::thread serving([&] { served = server.serve(); });
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

  // Every client socket exists before the limit drops: connecting takes no descriptor more.
  constexpr int kHeld = 3;
  std::vector<std::unique_ptr<support::HttpClient>> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(std::make_unique<support::HttpClient>());
  support::HttpClient waiting;
  {
    // Room for exactly kHeld sockets accepted by the server.
    const ScopedFileLimit limit(limitLeavingRoomFor(kHeld));
    ASSERT_TRUE(limit.ok());
    for (auto& client : held) {
      ASSERT_TRUE(client->connect(server.port())) << client->error();
      ASSERT_TRUE(client->send(request));
      ASSERT_TRUE(client->readAnswer()) << client->error();
    }
    ASSERT_TRUE(waiting.connect(server.port())) << waiting.error();
    ASSERT_TRUE(waiting.send(request));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (errors.contents().find("retrying in 10ms") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    held.clear();  // Frees descriptors: the server's accepted sockets close as their peers go.
    const auto answer = waiting.readAnswer();
    ASSERT_TRUE(answer) << waiting.error();
    EXPECT_EQ(answer->body, "hello");
  }
  const std::string log = errors.contents();
  const std::string failure =
      "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.port()) +
      ": accept: too many open files";
  EXPECT_NE(log.find(failure + "; retrying in 5ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find(failure + "; retrying in 10ms\n"), std::string::npos) << log;

  server.stop();
  serving.join();
  EXPECT_EQ(served, "");
}

}  // namespace
