// tests/http/http_server_test.cc
// The HTTP server as a peer sees it, over loopback: framing, persistence, pipelining, the
// request handed to the handler, refusals, unread bodies, 100-continue and failures.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_connection.h"
#include "http/http_request_head.h"
#include "http/http_response.h"
#include "log/console.h"
#include "support/captured_fd.h"
#include "support/http_client.h"

namespace {

using http::HttpServer;
using support::HttpAnswer;
using support::HttpClient;

// What the handler saw of one request, copied out of the views.
struct Seen {
  std::string method, target, path, rawQuery, remoteAddress;
  int versionMajor = 0, versionMinor = 0;
  bool absoluteFormTarget = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers by path: "/echo" the body it reads ("/json" reads only as far as the body's first
// JSON value), "/size?N" N bytes written in pieces of 1000,
// "/status?N" status N without a body, "/noread" "ok" without reading, "/panic" throws, and
// anything else "METHOD path".
class FakeHandler final : public http::RequestHandler {
 public:
  http::ServePlan plan(const http::Request& request) override {
    if (request.path == "/json") return http::ServePlan::onLoop(http::BodyUse::kFirstJsonValue);
    return http::ServePlan::onLoop(request.path == "/echo" ? http::BodyUse::kWhole
                                                           : http::BodyUse::kNone);
  }

  void serve(http::Request& request, http::ResponseSink& response) override {
    record(request);
    const http::HeaderList text = {{"Content-Type", "text/plain"}};
    if (request.path == "/echo" || request.path == "/json") {
      std::string body;
      char buffer[1000];
      boost::system::error_code ec;
      while (const std::size_t n = request.body->read(buffer, ec)) body.append(buffer, n);
      if (ec) body = "error: " + ec.message();
      response.writeHead(200, text);
      (void)response.writeBody(body);
    } else if (request.path == "/size") {
      const std::size_t size = std::stoul(std::string(request.rawQuery));
      response.writeHead(200, text);
      for (std::size_t written = 0; written < size; written += 1000)
        (void)response.writeBody(std::string(std::min<std::size_t>(1000, size - written), 'x'));
    } else if (request.path == "/status") {
      response.writeHead(std::stoi(std::string(request.rawQuery)), text);
    } else if (request.path == "/noread") {
      response.writeHead(200, text);
      (void)response.writeBody("ok");
    } else if (request.path == "/panic") {
      throw std::runtime_error("boom");
    } else {
      response.writeHead(200, text);
      (void)response.writeBody(std::string(request.method) + " " + request.path);
    }
  }

  std::vector<Seen> seen() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void record(const http::Request& request) {
    Seen seen{
        std::string(request.method),   std::string(request.target),        request.path,
        std::string(request.rawQuery), std::string(request.remoteAddress), request.versionMajor,
        request.versionMinor,          request.absoluteFormTarget,         {}};
    for (const auto& field : request.headers)
      seen.headers.emplace_back(std::string(field.name), std::string(field.value));
    const std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(seen));
  }

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(handler_, console_);
    const auto failure = server_->listen("127.0.0.1", 0);
    ASSERT_FALSE(failure) << *failure;
    port_ = server_->port();
    serving_ = std::thread([this] { served_ = server_->serve(); });
  }

  void TearDown() override {
    server_->stop();
    serving_.join();
    EXPECT_EQ(served_, "");
    server_.reset();
  }

  // Sends `request` on `client` and reads one answer; nullopt (with the client's error) when
  // none arrives.
  static std::optional<HttpAnswer> exchange(HttpClient& client, std::string_view request,
                                            bool headRequest = false) {
    if (!client.send(request)) return std::nullopt;
    return client.readAnswer(headRequest);
  }

  // A fresh connection still gets a plain request answered.
  void expectServesNewConnection() {
    HttpClient client(port_);
    const auto answer = exchange(client, "GET /again HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->body, "GET /again");
  }

  // The server's log once it holds `text`, or as it is after a generous wait.
  std::string waitForLog(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string log = errors_.contents();
    while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      log = errors_.contents();
    }
    EXPECT_NE(log.find(text), std::string::npos) << log;
    return log;
  }

  support::CapturedFd errors_;
  logs::Console console_{
      {.mode = logs::Mode::kRelease, .outFd = errors_.fd(), .errFd = errors_.fd()}};
  FakeHandler handler_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread serving_;
  std::string served_ = "serve() did not return";
};

TEST_F(HttpServerTest, SmallAnswerLeavesWithItsLengthAndDate) {
  HttpClient client(port_);
  const auto answer = exchange(client, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(support::withoutDate(answer->raw),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\n"
            "Content-Length: 5\r\n\r\nGET /");
  ASSERT_NE(answer->header("Date"), nullptr);
  EXPECT_TRUE(std::regex_match(*answer->header("Date"),
                               std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} )"
                                          R"(\d{2}:\d{2}:\d{2} GMT)")))
      << *answer->header("Date");
}

TEST_F(HttpServerTest, LongAnswerIsChunkedFromTheFirstByteBeyondTheHold) {
  HttpClient client(port_);
  const auto answer = exchange(client, "GET /size?2049 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(answer) << client.error();
  // Written as 1000 + 1000 + 49 bytes: the third write overflows the hold, so the held bytes
  // and it leave as one chunk.
  EXPECT_EQ(support::withoutDate(answer->raw),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\n"
            "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
                std::string(2049, 'x') + "\r\n0\r\n\r\n");
}

TEST_F(HttpServerTest, FramesEachKindOfAnswer) {
  const struct {
    std::string_view request;
    int status;
    const char* length;  // Expected Content-Length, nullptr for none.
    bool chunked;
    bool closeDelimited;
    std::size_t bodySize;
    bool contentType;
  } cases[] = {
      {"GET /size?0 HTTP/1.1\r\nHost: a\r\n\r\n", 200, "0", false, false, 0, true},
      {"GET /size?2048 HTTP/1.1\r\nHost: a\r\n\r\n", 200, "2048", false, false, 2048, true},
      {"GET /size?2049 HTTP/1.1\r\nHost: a\r\n\r\n", 200, nullptr, true, false, 2049, true},
      {"GET /size?70000 HTTP/1.1\r\nHost: a\r\n\r\n", 200, nullptr, true, false, 70000, true},
      {"GET /size?2048 HTTP/1.0\r\n\r\n", 200, "2048", false, false, 2048, true},
      {"GET /size?2049 HTTP/1.0\r\n\r\n", 200, nullptr, false, true, 2049, true},
      {"GET /size?2049 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, nullptr, false, true, 2049,
       true},
      {"GET /status?204 HTTP/1.1\r\nHost: a\r\n\r\n", 204, nullptr, false, false, 0, true},
      {"GET /status?304 HTTP/1.1\r\nHost: a\r\n\r\n", 304, nullptr, false, false, 0, false},
      {"HEAD /size?0 HTTP/1.1\r\nHost: a\r\n\r\n", 200, "0", false, false, 0, true},
      {"HEAD /size?100 HTTP/1.1\r\nHost: a\r\n\r\n", 200, "100", false, false, 0, true},
      {"HEAD /size?5000 HTTP/1.1\r\nHost: a\r\n\r\n", 200, nullptr, true, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client(port_);
    const bool head = c.request.starts_with("HEAD");
    // For HEAD the client reads no body, whatever the head announces.
    auto answer = exchange(client, c.request, head);
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->count("Date"), 1);
    EXPECT_EQ(answer->header("Content-Length") ? *answer->header("Content-Length") : "(none)",
              c.length ? c.length : "(none)");
    EXPECT_EQ(answer->header("Transfer-Encoding") != nullptr, c.chunked);
    EXPECT_EQ(answer->header("Content-Type") != nullptr, c.contentType);
    EXPECT_EQ(answer->closeDelimited, c.closeDelimited);
    EXPECT_EQ(answer->body.size(), c.bodySize);
    if (c.closeDelimited) {
      EXPECT_EQ(answer->header("Connection") ? *answer->header("Connection") : "", "close");
      continue;
    }
    if (c.request.find("HTTP/1.0") != std::string_view::npos) {
      EXPECT_TRUE(client.closedByPeer()) << client.error();
      continue;
    }
    // Nothing stray follows the answer: the next request on the connection reads cleanly.
    answer = exchange(client, "GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->body, "GET /next");
  }
}

TEST_F(HttpServerTest, KeepsConnectionsOpenByVersionAndConnectionField) {
  const struct {
    std::string_view request;
    const char* connection;  // The answer's Connection field, nullptr for none.
    bool persists;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", nullptr, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: foo, CLOSE\r\n\r\n", "close", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", nullptr, true},
      {"GET / HTTP/1.0\r\n\r\n", "close", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive, foo\r\n\r\n", "keep-alive", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client(port_);
    const auto answer = exchange(client, c.request);
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->header("Connection") ? *answer->header("Connection") : "(none)",
              c.connection ? c.connection : "(none)");
    if (!c.persists) {
      EXPECT_TRUE(client.closedByPeer()) << client.error();
      continue;
    }
    const auto next = exchange(client, c.request);
    ASSERT_TRUE(next) << client.error();
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(HttpServerTest, AnswersPipelinedRequestsInOrder) {
  HttpClient client(port_);
  ASSERT_TRUE(
      client.send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"
                  "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                  "\r\n"  // A stray line end between requests is skipped.
                  "POST /noread HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nwxyz"
                  "GET /last HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (const std::string_view body : {"GET /first", "abc", "ok", "GET /last"}) {
    const auto answer = client.readAnswer();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->body, body);
  }
  EXPECT_EQ(handler_.seen().size(), 4u);
}

TEST_F(HttpServerTest, HandsTheHandlerTheParsedRequest) {
  HttpClient client(port_);
  auto answer = exchange(client,
                         "GET /get%54asks/%E2%82%AC?a=%20b;c&d HTTP/1.1\r\n"
                         "Host: example.com\r\nX-One:   spaced  value \t\r\nx-two:v2\r\n\r\n");
  ASSERT_TRUE(answer) << client.error();
  answer = exchange(client, "GET http://example.com/p%41th?q=1 HTTP/1.1\r\nHost: e\r\n\r\n");
  ASSERT_TRUE(answer) << client.error();
  answer = exchange(client, "GET http://example.com HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(answer) << client.error();

  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  const auto clientPort = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);

  const auto seen = handler_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/get%54asks/%E2%82%AC?a=%20b;c&d");
  EXPECT_EQ(seen[0].path, "/getTasks/\u20ac");
  EXPECT_EQ(seen[0].rawQuery, "a=%20b;c&d");
  EXPECT_EQ(seen[0].versionMajor, 1);
  EXPECT_EQ(seen[0].versionMinor, 1);
  EXPECT_FALSE(seen[0].absoluteFormTarget);
  EXPECT_EQ(seen[0].remoteAddress, "127.0.0.1:" + std::to_string(clientPort));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "example.com"}, {"X-One", "spaced  value"}, {"x-two", "v2"}};
  EXPECT_EQ(seen[0].headers, headers);

  EXPECT_TRUE(seen[1].absoluteFormTarget);
  EXPECT_EQ(seen[1].path, "/pAth");
  EXPECT_EQ(seen[1].rawQuery, "q=1");

  EXPECT_TRUE(seen[2].absoluteFormTarget);
  EXPECT_EQ(seen[2].path, "/");
  EXPECT_EQ(seen[2].versionMinor, 0);
}

TEST_F(HttpServerTest, WarnsOnceServedAboutASemicolonInTheQuery) {
  HttpClient client(port_);
  auto answer = exchange(client, "GET /?a=1&b=2 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(errors_.contents(), "");
  answer = exchange(client, "GET /?a=1;b=2 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->status, 200);
  // The warning follows the answer.
  const std::string log = waitForLog("http: a request query holds \";\"");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(HttpServerTest, AnswersTheSameWhereverTheRequestIsSplit) {
  for (const std::string& request : {
           std::string("POST /echo?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"),
           std::string("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: t\r\n\r\n"),
       }) {
    HttpClient client(port_);
    const auto whole = exchange(client, request);
    ASSERT_TRUE(whole) << client.error();
    const std::string expected = support::withoutDate(whole->raw);
    for (std::size_t at = 1; at < request.size(); ++at) {
      SCOPED_TRACE(at);
      ASSERT_TRUE(client.send(request.substr(0, at))) << client.error();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      const auto answer = exchange(client, request.substr(at));
      ASSERT_TRUE(answer) << client.error();
      EXPECT_EQ(support::withoutDate(answer->raw), expected);
    }
  }
}

// Refusals: the exact answer, then the close; the handler never sees the request.
TEST_F(HttpServerTest, RefusesMalformedRequests) {
  using namespace std::string_literals;
  const struct {
    std::string request;
    int status;
    std::string text;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "400 Bad Request: malformed Host header"},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400, "400 Bad Request: invalid method"},
      {"GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400, "400 Bad Request: invalid request target"},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400, "400 Bad Request: invalid request target"},
      {"GET abc HTTP/1.1\r\nHost: a\r\n\r\n", 400, "400 Bad Request: invalid request target"},
      {"GET example.com:80 HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "400 Bad Request: invalid request target"},
      {"GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400,
       "400 Bad Request: invalid escape in request target"},
      {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400, "400 Bad Request: malformed request line"},
      {"GET / HTTP/1.1\nHost: a\n\n", 400, "400 Bad Request: malformed request line"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", 400,
       "400 Bad Request: obsolete line folding"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s, 400,
       "400 Bad Request: invalid header field value"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400,
       "400 Bad Request: malformed line ending"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX : a\r\n\r\n", 400,
       "400 Bad Request: invalid header field name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400,
       "400 Bad Request: invalid Content-Length"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400,
       "400 Bad Request: invalid Content-Length"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "400 Bad Request: invalid Transfer-Encoding"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", 400,
       "400 Bad Request: both Content-Length and Transfer-Encoding"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400,
       "400 Bad Request: invalid Transfer-Encoding"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "Unsupported transfer encoding"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
       "Unsupported transfer encoding"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"GET / HTTP/0.9\r\nHost: a\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"GET / HTTP/3.1\r\nHost: a\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "505 HTTP Version Not Supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client(port_);
    const auto answer = exchange(client, c.request);
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->raw, "HTTP/1.1 " + std::to_string(c.status) + " " +
                               std::string(http::statusReason(c.status)) +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Connection: close\r\n\r\n" +
                               c.text);
    EXPECT_TRUE(client.closedByPeer()) << client.error();
  }
  EXPECT_TRUE(handler_.seen().empty());
  expectServesNewConnection();
}

// A head of exactly `size` bytes: `start` (the request line and any fields), then fields of
// `fieldBytes` bytes at most (line end included), then the empty line.
std::string headOfSize(std::size_t size, std::size_t fieldBytes,
                       std::string start = "GET / HTTP/1.1\r\nHost: a\r\n") {
  const std::string name = "X-Filler: ";
  while (start.size() + 2 < size) {
    const std::size_t line = std::min(fieldBytes, size - 2 - start.size());
    start += name + std::string(line - name.size() - 2, 'f') + "\r\n";
  }
  return start + "\r\n";
}

// The head may take 1 MiB and 4 KiB more in any shape, one field alone as well: the parser's
// own store keeps no field beyond 64 KiB, so a larger one was refused with 431.
TEST_F(HttpServerTest, HeadUpToTheLimitIsServedWhateverTheSizeOfItsFields) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kLimit = http::kMaxRequestHeadBytes;
  const std::string http10 = "GET / HTTP/1.0\r\n";
  const auto oneValue = [](std::size_t size) {
    return "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(size, 'v') + "\r\n\r\n";
  };
  const struct {
    std::string name;
    std::string head;
    int status;
  } cases[] = {
      {"a field value of 65,533 bytes", oneValue(65'533), 200},
      {"a field value of 65,534 bytes", oneValue(65'534), 200},
      {"a field value of 64 KiB", oneValue(65'536), 200},
      {"a field name of 70,000 bytes",
       "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(70'000, 'n') + ": v\r\n\r\n", 200},
      {"one field filling 1 MiB after the request line", headOfSize(kMiB, kLimit, http10), 200},
      {"one field filling the limit", headOfSize(kLimit, kLimit), 200},
      {"fields of 60,000 bytes filling the limit", headOfSize(kLimit, 60'000), 200},
      {"one field one byte beyond the limit", headOfSize(kLimit + 1, kLimit + 1), 431},
      {"fields one byte beyond the limit", headOfSize(kLimit + 1, 60'000), 431},
      {"one field of 3 MiB", headOfSize(3 * kMiB, 3 * kMiB), 431},
      {"fields of 3 MiB", headOfSize(3 * kMiB, 60'000), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A served head is followed by a second request, which must be answered as itself.
    const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::size_t before = handler_.seen().size();
    HttpClient client(port_);
    const auto answer = exchange(client, c.head + (c.status == 200 ? next : ""));
    ASSERT_TRUE(answer) << client.error();
    if (c.status != 200) {
      EXPECT_EQ(answer->raw,
                "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                "431 Request Header Fields Too Large");
      EXPECT_TRUE(client.closedByPeer());
      continue;
    }
    EXPECT_EQ(answer->status, 200);
    const std::vector<Seen> seen = handler_.seen();
    ASSERT_GT(seen.size(), before);
    const Seen& first = seen[before];
    std::string received = first.method + " " + first.target + " HTTP/1." +
                           std::to_string(first.versionMinor) + "\r\n";
    for (const auto& [name, value] : first.headers) received += name + ": " + value + "\r\n";
    EXPECT_TRUE(received + "\r\n" == c.head) << "the head reached the handler changed";
    if (c.head.starts_with(http10)) continue;  // HTTP/1.0 closes after its answer.
    const auto second = client.readAnswer();
    ASSERT_TRUE(second) << client.error();
    EXPECT_EQ(second->body, "GET /next");
  }
  expectServesNewConnection();
}

// A large head leaves the body that follows it intact: a 100 KB cookie on a POST.
TEST_F(HttpServerTest, BodyBehindAFieldBeyond64KiBIsReadWhole) {
  const std::string cookie = "session=" + std::string(100'000, 'c');
  const std::string body = R"({"name": "alice", "password": "wonderland"})";
  HttpClient client(port_);
  const auto answer = exchange(client, "POST /echo HTTP/1.1\r\nHost: a\r\nCookie: " + cookie +
                                           "\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\n\r\n" + body);
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, body);
  const std::vector<Seen> seen = handler_.seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].headers.size(), 3u);
  EXPECT_EQ(seen[0].headers[1].second, cookie);
}

TEST_F(HttpServerTest, DiscardsUpTo256KiBOfUnreadBody) {
  const auto chunkedBody = [](std::size_t size) {
    std::string body;
    for (std::size_t left = size; left > 0;) {
      const std::size_t piece = std::min<std::size_t>(left, 4096);
      char line[16];
      std::snprintf(line, sizeof line, "%zx\r\n", piece);
      body += line + std::string(piece, 'b') + "\r\n";
      left -= piece;
    }
    return body + "0\r\n\r\n";
  };
  const std::size_t limit = 256 * 1024;
  const struct {
    std::size_t size;
    bool chunked;
    bool persists;
  } cases[] = {
      {limit, false, true},
      {limit + 1, false, false},
      {limit, true, true},
      {limit + 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with length"));
    HttpClient client(port_);
    const std::string request =
        c.chunked
            ? "POST /noread HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunkedBody(c.size)
            : "POST /noread HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(c.size) +
                  "\r\n\r\n" + std::string(c.size, 'b');
    const auto answer = exchange(client, request);
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->body, "ok");
    if (!c.persists) {
      EXPECT_EQ(answer->header("Connection") ? *answer->header("Connection") : "", "close");
      EXPECT_TRUE(client.closedByPeer()) << client.error();
      continue;
    }
    EXPECT_EQ(answer->header("Connection"), nullptr);
    const auto next = exchange(client, "GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(next) << client.error();
    EXPECT_EQ(next->body, "GET /next");
  }
}

// A peer that has sent the whole first value of a body too long to be read past and waits for
// the answer gets it, however few bytes the value's last piece had.
TEST_F(HttpServerTest, FirstJsonValueEndingInAFewBytesIsServedBeforeTheBodyEnds) {
  for (const std::size_t size : {10, 20000, 300000}) {
    HttpClient client(port_);
    const std::string start = "{\"name\": \"" + std::string(size, 'a');
    const std::size_t declared =
        start.size() + 2 + 2 * http::HttpConnection::kMaxDiscardedBodyBytes;
    ASSERT_TRUE(client.send("POST /json HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                            std::to_string(declared) + "\r\n\r\n" + start))
        << client.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The value's end; the rest of the body never comes.
    const auto answer = exchange(client, "\"}");
    ASSERT_TRUE(answer) << size << ": " << client.error();
    EXPECT_EQ(answer->status, 200) << size;
    EXPECT_EQ(answer->body.substr(0, 10), start.substr(0, 10)) << size;
  }
}

TEST_F(HttpServerTest, SendsContinueOnlyWhenTheHandlerReadsTheBody) {
  {
    HttpClient client(port_);
    const auto interim = exchange(client,
                                  "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                  "Content-Length: 5\r\n\r\n");
    ASSERT_TRUE(interim) << client.error();
    EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    const auto answer = exchange(client, "hello");
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "hello");
    EXPECT_EQ(answer->header("Connection"), nullptr);
  }
  {
    // The body never comes: the server cannot tell what follows, and closes after its answer.
    HttpClient client(port_);
    const auto answer = exchange(client,
                                 "POST /noread HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                                 "Content-Length: 5\r\n\r\n");
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok");
    EXPECT_EQ(answer->header("Connection") ? *answer->header("Connection") : "", "close");
    EXPECT_TRUE(client.closedByPeer()) << client.error();
  }
}

TEST_F(HttpServerTest, ReportsBrokenBodiesToTheHandlerAndCloses) {
  const struct {
    std::string_view request;
    std::string_view body;  // What the echo handler answers.
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
       "error: bad chunk"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", "error: partial message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client(port_);
    ASSERT_TRUE(client.send(c.request));
    client.shutdownSend();
    const auto answer = client.readAnswer();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->header("Connection") ? *answer->header("Connection") : "", "close");
    EXPECT_TRUE(client.closedByPeer()) << client.error();
  }
}

TEST_F(HttpServerTest, AnswersOptionsAsteriskItself) {
  HttpClient client(port_);
  const auto answer = exchange(client, "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(support::withoutDate(answer->raw),
            "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(handler_.seen().empty());
  const auto next = exchange(client, "OPTIONS /x HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(next) << client.error();
  EXPECT_EQ(next->body, "OPTIONS /x");
}

TEST_F(HttpServerTest, PanicClosesOnlyItsConnection) {
  HttpClient bystander(port_);
  ASSERT_TRUE(exchange(bystander, "GET /before HTTP/1.1\r\nHost: a\r\n\r\n")) << bystander.error();

  HttpClient client(port_);
  ASSERT_TRUE(client.send("GET /panic HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(client.closedByPeer()) << client.error();
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  const std::string log = errors_.contents();
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
                     ": boom\n"),
            std::string::npos)
      << log;

  const auto after = exchange(bystander, "GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(after) << bystander.error();
  EXPECT_EQ(after->body, "GET /after");
}

TEST_F(HttpServerTest, ListenReportsATakenPort) {
  HttpServer second(handler_, console_);
  EXPECT_EQ(second.listen("127.0.0.1", port_),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

TEST(HttpDate, FormatsInGmt) {
  EXPECT_EQ(http::formatHttpDate(std::chrono::system_clock::from_time_t(784111777)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
