// tests/http/connection_memory_test.cc
// The memory that connections hold, as the server's budget counts it: a head of many small
// fields costs about its bytes, an idle connection nothing, and with the budget full a large
// holder waits unread while small requests are served, then goes on once memory frees.
#include "http/connection_memory.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "log/console.h"
#include "support/captured_fd.h"
#include "support/eventually.h"
#include "support/http_client.h"

namespace {

using support::eventually;
using support::HttpClient;

TEST(ConnectionMemory, ParsesSizes) {
  const struct {
    const char* text;
    std::optional<std::size_t> size;
  } cases[] = {
      {nullptr, http::kDefaultConnectionMemory},
      {"", http::kDefaultConnectionMemory},
      {"0", 0},
      {"1048576", 1048576},
      {"64K", 64 * 1024},
      {"512M", std::size_t{512} << 20},
      {"2G", std::size_t{2} << 30},
      {"12k", std::nullopt},
      {"1.5G", std::nullopt},
      {"M", std::nullopt},
      {"-1", std::nullopt},
      {" 64", std::nullopt},
      {"64 M", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"99999999999G", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::parseConnectionMemory(c.text), c.size) << (c.text ? c.text : "(unset)");
}

// Reads the whole body of every request and answers "read N"; counts the heads it was shown.
class ReadingHandler final : public http::RequestHandler {
 public:
  http::ServePlan plan(const http::Request&) override {
    ++heads_;
    return http::ServePlan::onLoop(http::BodyUse::kWhole);
  }
  void serve(http::Request& request, http::ResponseSink& response) override {
    char buffer[4096];
    std::size_t total = 0;
    boost::system::error_code ec;
    while (const std::size_t n = request.body->read(buffer, ec)) total += n;
    response.writeHead(200, {{"Content-Type", "text/plain"}});
    (void)response.writeBody("read " + std::to_string(total));
  }
  int heads() const { return heads_; }

 private:
  std::atomic<int> heads_{0};
};

// A head of `fields` fields of 11 bytes each ("x00001: y\r\n"), ended unless `ended` is false.
std::string manyFieldHead(std::string_view requestLine, int fields, bool ended = true) {
  std::string head = std::string(requestLine) + "\r\nHost: a\r\n";
  char line[16];
  for (int i = 0; i < fields; ++i) {
    std::snprintf(line, sizeof line, "x%05d: y\r\n", i % 100000);
    head += line;
  }
  if (ended) head += "\r\n";
  return head;
}

class ConnectionMemoryTest : public testing::Test {
 protected:
  // One loop, so that every connection shares its turn past a full budget.
  void serve(std::size_t budget) {
    server_.emplace(handler_, console_, 1, budget);
    ASSERT_EQ(server_->listen("127.0.0.1", 0), std::nullopt);
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    serving_.join();
  }
  const http::MemoryBudget& budget() const { return server_->connectionMemory(); }

  ReadingHandler handler_;
  support::CapturedFd log_;
  logs::Console console_{{.mode = logs::Mode::kRelease, .outFd = log_.fd(), .errFd = log_.fd()}};
  std::optional<http::HttpServer> server_;
  std::thread serving_;
};

TEST_F(ConnectionMemoryTest, ManyFieldHeadHeldForItsBodyCostsAboutItsBytes) {
  serve(http::kDefaultConnectionMemory);
  const std::string head =
      manyFieldHead("POST /many HTTP/1.1\r\nContent-Length: 10", 90'000);  // About 1 MB.
  HttpClient client(server_->port());
  ASSERT_TRUE(client.send(head)) << client.error();
  // Parsed and waiting for the body: the head, and what it was read with, are all it holds.
  ASSERT_TRUE(eventually([&] { return handler_.heads() == 1 && budget().used() >= head.size(); }))
      << budget().used();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(budget().used(), head.size());
  EXPECT_LE(budget().used(), 2 * head.size());
  ASSERT_TRUE(client.send("0123456789")) << client.error();
  const auto answer = client.readAnswer();
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->body, "read 10");
  // Idle between requests, the connection holds no buffer.
  EXPECT_TRUE(eventually([&] { return budget().used() == 0; })) << budget().used();
}

TEST_F(ConnectionMemoryTest, FullBudgetHoldsLargeRequestsUnreadAndServesSmallOnes) {
  constexpr std::size_t kBudget = 256 * 1024;
  serve(kBudget);
  // Alone, a large unfinished head reads on past the budget: it holds the loop's turn.
  const std::string first = manyFieldHead("GET /first HTTP/1.1", 50'000, false);
  HttpClient holder(server_->port());
  ASSERT_TRUE(holder.send(first)) << holder.error();
  ASSERT_TRUE(eventually([&] { return budget().used() >= first.size(); })) << budget().used();

  // A second large request waits unread while the first holds the turn; sent from a thread,
  // since the kernel takes only part of it while nothing reads.
  const std::string second = manyFieldHead("GET /second HTTP/1.1", 50'000);
  HttpClient waiting(server_->port());
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = waiting.send(second); });
  ASSERT_TRUE(eventually([&] { return budget().waiting() == 1; }));

  // A small request on another connection is read and served all the same.
  HttpClient small(server_->port());
  ASSERT_TRUE(small.send("GET /small HTTP/1.1\r\nHost: a\r\n\r\n")) << small.error();
  const auto smallAnswer = small.readAnswer();
  ASSERT_TRUE(smallAnswer) << small.error();
  EXPECT_EQ(smallAnswer->status, 200);
  EXPECT_EQ(budget().waiting(), 1u);

  // Once the first head ends and is served, its memory frees and the second is read.
  ASSERT_TRUE(holder.send("\r\n")) << holder.error();
  const auto firstAnswer = holder.readAnswer();
  ASSERT_TRUE(firstAnswer) << holder.error();
  EXPECT_EQ(firstAnswer->body, "read 0");
  const auto secondAnswer = waiting.readAnswer();
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(secondAnswer) << waiting.error();
  EXPECT_EQ(secondAnswer->status, 200);
  EXPECT_EQ(budget().waiting(), 0u);
  EXPECT_TRUE(eventually([&] { return budget().used() == 0; })) << budget().used();
}

}  // namespace
