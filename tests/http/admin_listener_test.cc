// tests/http/admin_listener_test.cc
// The server's second address: its requests reach their own handler on the same loops, the
// loops' heartbeat shows one held up by a request, and connections on both count together.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "log/console.h"
#include "support/captured_fd.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace {

using std::chrono::milliseconds;
using support::HttpClient;

// Answers "NAME path"; "/hold" first waits, on its loop, until release().
class NamedHandler final : public http::RequestHandler {
 public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}

  // Serving on the loop is what lets "/hold" stall it: while serve() waits, that loop can do
  // nothing else.
  http::ServePlan plan(const http::Request&) override {
    return http::ServePlan::onLoop(http::BodyUse::kNone);
  }
  void serve(http::Request& request, http::ResponseSink& response) override {
    if (request.path == "/hold") {
      std::unique_lock lock(mu_);
      held_ = true;
      // The wait gives up the mutex, so held() and release() can take it meanwhile. The predicate
      // covers spurious wake-ups and a release() that came first. Neither flag is ever reset, so
      // later "/hold" requests pass straight through.
      released_.wait(lock, [this] { return release_; });
    }
    response.writeHead(200, {{"Content-Type", "text/plain"}});
    (void)response.writeBody(name_ + " " + request.path);
  }
  bool held() {
    const std::lock_guard lock(mu_);
    return held_;
  }
  // The inner scope unlocks before notifying, so the woken loop does not run into a mutex that is
  // still held.
  void release() {
    {
      const std::lock_guard lock(mu_);
      release_ = true;
    }
    released_.notify_all();
  }

 private:
  const std::string name_;
  // Guards both flags, which the loop's thread and the test's thread share.
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  bool release_ = false;
};

// On failure the client's error text takes the place of the body, so a failed comparison prints
// the reason.
std::string get(std::uint16_t port, const std::string& path) {
  HttpClient client(port);
  if (!client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return client.error();
  const auto answer = client.readAnswer();
  return answer ? answer->body : client.error();
}

TEST(AdminListener, ServesItsOwnHandlerAndShowsAHeldLoop) {
  support::CapturedFd log;
  const logs::Console console({.mode = logs::Mode::kRelease, .outFd = log.fd(), .errFd = log.fd()});
  NamedHandler main("main");
  NamedHandler admin("admin");
  http::HttpServer server(main, console, /*loops=*/1);
  // Both listen calls return a failure message or nothing, so false means success. Both addresses
  // are bound before serve() starts.
  ASSERT_FALSE(server.listen("127.0.0.1", 0));
  ASSERT_FALSE(server.listenAdmin("127.0.0.1", 0, admin));
  ASSERT_NE(server.port(), server.adminPort());
  std::thread serving([&] { EXPECT_EQ(server.serve(), ""); });

  EXPECT_EQ(get(server.port(), "/a"), "main /a");
  EXPECT_EQ(get(server.adminPort(), "/a"), "admin /a");
  EXPECT_TRUE(support::eventually([&] { return server.loopsTurnedWithin(milliseconds(1000)); }));

  // The one loop is held by a request: it does not turn, and says so; it does again after.
  HttpClient holder(server.port());
  ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Sends no request; it is only there to be counted as the admin address's open connection.
  HttpClient other(server.adminPort());
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(support::eventually([&] { return main.held(); }));
  // The loop may have turned just before it was held, so the check is repeated until those 50 ms
  // have passed.
  EXPECT_TRUE(support::eventually([&] { return !server.loopsTurnedWithin(milliseconds(50)); }));
  EXPECT_EQ(server.openConnections(), 2u);  // One on each address.
  // Until this call neither the answer nor another turn of the only loop can come, so it must
  // precede the stop and join below.
  main.release();
  const auto answer = holder.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "main /hold");
  EXPECT_TRUE(support::eventually([&] { return server.loopsTurnedWithin(milliseconds(1000)); }));

  server.stop();
  serving.join();
}

TEST(AdminListener, ReportsAnAddressItCannotBind) {
  support::CapturedFd log;
  const logs::Console console({.mode = logs::Mode::kRelease, .outFd = log.fd(), .errFd = log.fd()});
  NamedHandler main("main");
  http::HttpServer server(main, console, 1);
  ASSERT_FALSE(server.listen("127.0.0.1", 0));
  // The server's own first port is sure to be taken, so the bind fails without relying on a fixed
  // port number. serve() is never called here, so there is no thread to stop.
  const std::optional<std::string> failure = server.listenAdmin("127.0.0.1", server.port(), main);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "listen tcp 127.0.0.1:" + std::to_string(server.port()) +
                          ": bind: address already in use");
}

}  // namespace
