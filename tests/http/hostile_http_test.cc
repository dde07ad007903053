// tests/http/hostile_http_test.cc
// Hostile and malformed requests over loopback: conflicting lengths, a length with chunked
// coding, folded and badly ended lines, NUL bytes, broken and oversized chunk framing, floods
// of fields, missing and doubled Host, absolute-form and non-ASCII targets, and requests
// pipelined behind a refusal. Most requests carry a second request after them, "/smuggled":
// it must be served only where the framing of the first one really ends before it, and on a
// connection that stays open the next request must be answered as itself. After every case a
// fresh connection is served normally.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "log/console.h"
#include "support/captured_fd.h"
#include "support/http_client.h"

namespace {

using namespace std::string_literals;
using support::HttpClient;

// "/echo" reads the body and answers "read N" or "read failed"; "/noread" leaves the body
// unread; anything else answers with its path. Records the paths it is handed.
class PathHandler final : public http::RequestHandler {
 public:
  void serve(http::Request& request, http::ResponseSink& response) override {
    {
      const std::lock_guard lock(mutex_);
      paths_.push_back(request.path);
    }
    std::string body = request.path;
    if (request.path == "/echo") {
      char buffer[4096];
      std::size_t total = 0;
      boost::system::error_code ec;
      while (const std::size_t n = request.body->read(buffer, ec)) total += n;
      body = ec ? "read failed" : "read " + std::to_string(total);
    }
    response.writeHead(200, {{"Content-Type", "text/plain"}});
    (void)response.writeBody(body);
  }

  std::vector<std::string> takePaths() {
    const std::lock_guard lock(mutex_);
    return std::exchange(paths_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

class HostileHttpTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.listen("127.0.0.1", 0), std::nullopt);
    serving_ = std::thread([this] { (void)server_.serve(); });
  }
  void TearDown() override {
    server_.stop();
    serving_.join();
  }

  // A plain request on a new connection is answered as usual.
  void expectFreshConnectionServed() {
    HttpClient client(server_.port());
    ASSERT_TRUE(client.send("GET /fresh HTTP/1.1\r\nHost: a\r\n\r\n")) << client.error();
    const auto answer = client.readAnswer();
    ASSERT_TRUE(answer) << client.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "/fresh");
    EXPECT_EQ(handler_.takePaths(), std::vector<std::string>{"/fresh"});
  }

  support::CapturedFd log_;
  logs::Console console_{{.mode = logs::Mode::kRelease, .outFd = log_.fd(), .errFd = log_.fd()}};
  PathHandler handler_;
  http::HttpServer server_{handler_, console_};
  std::thread serving_;
};

const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";

std::string post(std::string_view fields, std::string_view body = "") {
  return "POST /echo HTTP/1.1\r\nHost: a\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

std::string manyFields(std::size_t count) {
  std::string fields;
  for (std::size_t i = 0; i < count; ++i) fields += "X-Flood-" + std::to_string(i) + ": v\r\n";
  return fields;
}

struct Case {
  std::string name;
  std::string request;
  std::vector<int> statuses;       // The answers, in order.
  std::vector<std::string> paths;  // What the handler was handed, in order.
  bool closes;                     // The server closes after the last answer.
  std::string lastBody = "";       // When set, the body of the last answer.
};

TEST_F(HostileHttpTest, EachCaseGetsItsAnswerAndNothingIsSmuggled) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const Case cases[] = {
      // Conflicting lengths.
      {"two different lengths",
       post("Content-Length: 5\r\nContent-Length: 40\r\n") + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid Content-Length"},
      {"a list of different lengths",
       post("Content-Length: 5, 40\r\n", "hello") + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid Content-Length"},
      {"a list of one length twice",
       post("Content-Length: 5, 5\r\n", "hello") + kSmuggled,
       {200, 200},
       {"/echo", "/smuggled"},
       false},
      {"a signed length",
       post("Content-Length: +5\r\n", "hello") + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid Content-Length"},
      {"a length beyond 64 bits",
       post("Content-Length: 99999999999999999999\r\n") + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid Content-Length"},
      {"a length with leading zeros",
       post("Content-Length: 005\r\n", "hello") + kSmuggled,
       {200, 200},
       {"/echo", "/smuggled"},
       false},

      // A length with chunked coding, and codings that are not quite chunked.
      {"length, then chunked",
       post("Content-Length: 5\r\n" + chunked, "0\r\n\r\n") + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid Transfer-Encoding"},
      {"chunked, then length",
       post(chunked + "Content-Length: 5\r\n", "0\r\n\r\n") + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid Content-Length"},
      {"chunked in two fields",
       post(chunked + chunked, "0\r\n\r\n") + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid Transfer-Encoding"},
      {"a blank before the colon",
       post("Transfer-Encoding : chunked\r\n", "0\r\n\r\n") + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid header field name"},
      {"an unknown coding",
       post("Transfer-Encoding: xchunked\r\n", "0\r\n\r\n") + kSmuggled,
       {501},
       {},
       true,
       "Unsupported transfer encoding"},
      {"chunked in capitals after a tab",
       post("Transfer-Encoding:\tCHUNKED\r\n", "0\r\n\r\n") + kSmuggled,
       {200, 200},
       {"/echo", "/smuggled"},
       false},
      {"chunked in HTTP/1.0",
       "POST /echo HTTP/1.0\r\n" + chunked + "\r\n5\r\nhello\r\n0\r\n\r\n" + kSmuggled,
       {200},
       {"/echo"},
       true,
       "read 5"},

      // Folded, badly ended and NUL-bearing lines.
      {"a folded length",
       post("Content-Length: 0\r\n 40\r\n") + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: obsolete line folding"},
      {"a bare CR in a value",
       "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n" + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: malformed line ending"},
      {"a bare CR in the target",
       "GET /a\rb HTTP/1.1\r\nHost: a\r\n\r\n" + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid request target"},
      {"bare LF line ends",
       "GET / HTTP/1.1\nHost: a\n\n" + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: malformed request line"},
      {"one bare LF among CR LF",
       "GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n" + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid header field value"},
      {"NUL in a value",
       "GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n"s + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid header field value"},
      {"NUL in a name",
       "GET / HTTP/1.1\r\nHost: a\r\nX\0Y: b\r\n\r\n"s + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid header field name"},
      {"NUL in the target",
       "GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n"s + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid request target"},

      // Broken chunk framing: the handler's read fails and the connection closes, so that
      // nothing after the broken chunk can pass for a request.
      {"a chunk size beyond 64 bits",
       post(chunked, "ffffffffffffffffff\r\nhello\r\n0\r\n\r\n") + kSmuggled,
       {200},
       {"/echo"},
       true,
       "read failed"},
      {"a chunk longer than its size",
       post(chunked, "3\r\nhello\r\n0\r\n\r\n") + kSmuggled,
       {200},
       {"/echo"},
       true,
       "read failed"},
      {"a chunk size in 0x form",
       post(chunked, "0x5\r\nhello\r\n0\r\n\r\n") + kSmuggled,
       {200},
       {"/echo"},
       true,
       "read failed"},
      {"chunk lines ended by LF",
       post(chunked, "5\nhello\n0\n\n") + kSmuggled,
       {200},
       {"/echo"},
       true,
       "read failed"},
      {"a CR LF inside a quoted extension",
       post(chunked, "5;a=\"b\r\nc\"\r\nhello\r\n0\r\n\r\n") + kSmuggled,
       {200},
       {"/echo"},
       true,
       "read failed"},
      {"a chunk extension of 100 KiB",
       post(chunked, "5;" + std::string(100 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n") + kSmuggled,
       {200, 200},
       {"/echo", "/smuggled"},
       false},

      // Floods of fields: within the head's 1 MiB they are served, beyond it refused.
      {"20000 fields within 1 MiB",
       "GET /flood HTTP/1.1\r\nHost: a\r\n" + manyFields(20000) + "\r\n" + kSmuggled,
       {200, 200},
       {"/flood", "/smuggled"},
       false},
      {"fields beyond 1 MiB",
       "GET /flood HTTP/1.1\r\nHost: a\r\n" + manyFields(80000) + "\r\n",
       {431},
       {},
       true,
       "431 Request Header Fields Too Large"},

      // Host.
      {"no Host in HTTP/1.1",
       "GET / HTTP/1.1\r\n\r\n" + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: missing required Host header"},
      {"Host twice, in two letter cases",
       "GET / HTTP/1.1\r\nhost: a\r\nHOST: a\r\n\r\n" + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: too many Host headers"},
      {"a Host with user info",
       "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n" + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: malformed Host header"},
      {"no Host in HTTP/1.0", "GET /old HTTP/1.0\r\n\r\n" + kSmuggled, {200}, {"/old"}, true},

      // Targets.
      {"an absolute-form target",
       "GET http://evil.example/echo?q=1 HTTP/1.1\r\nHost: a\r\n\r\n" + kSmuggled,
       {200, 200},
       {"/echo", "/smuggled"},
       false},
      {"an absolute-form target without a path",
       "GET https://evil.example HTTP/1.1\r\nHost: a\r\n\r\n" + kSmuggled,
       {200, 200},
       {"/", "/smuggled"},
       false},
      {"raw non-ASCII bytes in the target",
       "GET /\xc3\xa9\xff HTTP/1.1\r\nHost: a\r\n\r\n" + kSmuggled,
       {200, 200},
       {"/\xc3\xa9\xff", "/smuggled"},
       false},
      {"escaped non-ASCII in the target",
       "GET /%C3%A9%00 HTTP/1.1\r\nHost: a\r\n\r\n" + kSmuggled,
       {200, 200},
       {"/\xc3\xa9\0"s, "/smuggled"},
       false},
      {"DEL in the target",
       "GET /\x7f HTTP/1.1\r\nHost: a\r\n\r\n" + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid request target"},
      {"two blanks after the method",
       "GET  / HTTP/1.1\r\nHost: a\r\n\r\n" + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid request target"},
      {"non-ASCII in a field name",
       "GET / HTTP/1.1\r\nHost: a\r\nX\xc3\xa9: v\r\n\r\n" + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: invalid header field name"},

      // Requests pipelined behind a refusal are never served.
      {"a refusal first",
       "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + kSmuggled,
       {400},
       {},
       true,
       "400 Bad Request: too many Host headers"},
      {"served, refused, then more",
       "GET /first HTTP/1.1\r\nHost: a\r\n\r\n"
       "GET / HTTP/1.1\r\n\r\n" +
           kSmuggled,
       {200, 400},
       {"/first"},
       true,
       "400 Bad Request: missing required Host header"},
      {"an unserved version first",
       "GET / HTTP/2.0\r\nHost: a\r\n\r\n" + kSmuggled,
       {505},
       {},
       true,
       "505 HTTP Version Not Supported"},

      // Unread bodies: dropped when the framing is known, the connection closed when not.
      {"an unread body",
       "POST /noread HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" + kSmuggled,
       {200, 200},
       {"/noread", "/smuggled"},
       false},
      {"an unread body the peer waits to send",
       "POST /noread HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
       {200},
       {"/noread"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      HttpClient client(server_.port());
      ASSERT_TRUE(client.send(c.request)) << client.error();
      std::optional<support::HttpAnswer> last;
      for (const int status : c.statuses) {
        last = client.readAnswer();
        ASSERT_TRUE(last) << client.error();
        EXPECT_EQ(last->status, status);
        if (status >= 400) {
          ASSERT_NE(last->header("Connection"), nullptr);
          EXPECT_EQ(*last->header("Connection"), "close");
        }
      }
      if (!c.lastBody.empty()) {
        EXPECT_EQ(last->body, c.lastBody);
      }
      if (c.closes) {
        EXPECT_TRUE(client.closedByPeer()) << client.error();
      } else {
        // The framing ended where the peer meant: the next request is answered as itself.
        ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n")) << client.error();
        const auto next = client.readAnswer();
        ASSERT_TRUE(next) << client.error();
        EXPECT_EQ(next->body, "/next");
      }
    }
    std::vector<std::string> expected = c.paths;
    if (!c.closes) expected.push_back("/next");
    EXPECT_EQ(handler_.takePaths(), expected);
    expectFreshConnectionServed();
  }
}

// Faults found on the way, kept as regression tests.

// A trailer field beyond 64 KiB made the parser throw out of the body stream, which must never
// throw: behind a body the handler left unread, the throw came while the answer was settled,
// outside every catch, and ended the whole process. Then the read failed and the connection
// closed, though a trailer is bounded as a head is: up to 1 MiB and 4 KiB, the body is read and
// the connection goes on; beyond, the read fails and the connection closes.
TEST_F(HostileHttpTest, TrailerFieldBeyond64KiBIsServedUpToTheHeadLimit) {
  const struct {
    std::size_t field;
    bool served;
  } sizes[] = {{70'000, true}, {1024 * 1024, true}, {2 * 1024 * 1024, false}};
  for (const auto& size : sizes) {
    for (const std::string path : {"/noread", "/echo"}) {
      SCOPED_TRACE(path + " " + std::to_string(size.field));
      HttpClient client(server_.port());
      ASSERT_TRUE(client.send("POST " + path +
                              " HTTP/1.1\r\nHost: a\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: " +
                              std::string(size.field, 't') + "\r\n\r\n" + kSmuggled));
      const auto answer = client.readAnswer();
      ASSERT_TRUE(answer) << client.error();
      EXPECT_EQ(answer->status, 200);
      if (path == "/echo") {
        EXPECT_EQ(answer->body, size.served ? "read 5" : "read failed");
      }
      std::vector<std::string> paths = {path};
      if (size.served) {
        const auto next = client.readAnswer();
        ASSERT_TRUE(next) << client.error();
        EXPECT_EQ(next->body, "/smuggled");
        paths.push_back("/smuggled");
      } else {
        EXPECT_TRUE(client.closedByPeer()) << client.error();
      }
      EXPECT_EQ(handler_.takePaths(), paths);
      expectFreshConnectionServed();
    }
  }
}

// A chunk extension was held in memory whole, without a bound: a peer that never ended one made
// the server buffer all it sent. The server gives up on the body (a failed read, then a close)
// long before 64 MiB have arrived.
TEST_F(HostileHttpTest, EndlessChunkExtensionIsNotBufferedWhole) {
  HttpClient client(server_.port());
  ASSERT_TRUE(client.send(post("Transfer-Encoding: chunked\r\n", "5;")));
  const std::string piece(1 << 20, 'e');
  std::size_t sent = 0;
  while (sent < (64u << 20) && client.send(piece)) sent += piece.size();
  EXPECT_LT(sent, 64u << 20);
  EXPECT_EQ(handler_.takePaths(), std::vector<std::string>{"/echo"});
  expectFreshConnectionServed();
}

// A chunked request in HTTP/1.0 has framing that an HTTP/1.0 intermediary does not know: the
// connection closes after it even when the request asks for keep-alive, so that the bytes
// after the chunked body are never served as a request of their own.
TEST_F(HostileHttpTest, ChunkedHttp10RequestClosesEvenWithKeepAlive) {
  HttpClient client(server_.port());
  ASSERT_TRUE(
      client.send("POST /echo HTTP/1.0\r\nConnection: keep-alive\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
                  kSmuggled));
  const auto answer = client.readAnswer();
  ASSERT_TRUE(answer) << client.error();
  EXPECT_EQ(answer->body, "read 5");
  EXPECT_TRUE(client.closedByPeer()) << client.error();
  EXPECT_EQ(handler_.takePaths(), std::vector<std::string>{"/echo"});
}

}  // namespace
