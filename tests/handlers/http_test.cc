// tests/handlers/http_test.cc
// The three endpoints over HTTP on loopback, served in-process on a free port: what a client
// sees on the wire, from decoding failures echoed with 406 to bodiless 304 and 500 answers,
// the store's answers on either store.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers/handlers.h"
#include "http/http_server.h"
#include "support/captured_fd.h"
#include "support/http_client.h"
#include "support/store_handle.h"
#include "support/test_store.h"

namespace {

using support::HttpAnswer;
using support::HttpClient;
using support::StoreKind;
using support::text;
using testing::HasSubstr;

// The routes served on a free port of 127.0.0.1 over a store of `kind` holding one user and
// one activity.
class Serving : public testing::Test {
 protected:
  explicit Serving(StoreKind kind) : store_(kind) {}

  // The order matters: the tables are loaded before any route can read them, and listen() comes
  // before the serving thread starts. A test may connect at once, since the kernel queues
  // connections on a listening socket even if serve() has not yet run. Port 0 lets the system pick
  // a free one, which send() reads back from port().
  void SetUp() override {
    store_.load({support::usersTable({{text("alice"), text("secret"), text("1"), text("admin")}}),
                 support::activitiesTable({{text("1"), text("read"), support::integer(5)}}),
                 support::historyTable()});
    handlers::registerRoutes(engine_, *handle_);
    ASSERT_EQ(http_.listen("127.0.0.1", 0), std::nullopt);
    serving_ = std::thread([this] { (void)http_.serve(); });
  }
  // stop() makes serve() return, and join() waits for that, so the thread is done with the engine,
  // console and store handle before the fixture's members are destroyed.
  void TearDown() override {
    http_.stop();
    serving_.join();
  }

  // Sends no Content-Type. The length is counted in bytes, so bodies with multi-byte or invalid
  // UTF-8 are framed correctly.
  std::optional<HttpAnswer> post(std::string_view path, std::string_view body) {
    return send("POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  }
  // Sends `raw` unchanged, so it must be a complete request with its own framing. Each call opens
  // a connection of its own and closes it on return. A failed send and an unreadable answer both
  // give nullopt, so callers assert on the result before using it.
  std::optional<HttpAnswer> send(std::string_view raw) {
    HttpClient client(http_.port());
    if (!client.send(raw)) return std::nullopt;
    return client.readAnswer();
  }

  // Declaration order is construction order: the handle is opened on the store, the console writes
  // to the captured descriptors, and the engine and server refer to what stands above them. Moving
  // a member up could hand out a reference to something not yet built.
  support::TestStore store_;
  std::unique_ptr<store::Handle> handle_ = support::openHandle(store_);
  support::CapturedFd out_, err_;
  logs::Console console_{{logs::Mode::kRelease, out_.fd(), err_.fd(), false}};
  web::Engine engine_{console_};
  http::HttpServer http_{engine_, console_};
  std::thread serving_;
};

// What the HTTP layer does whatever the store: on the SQLite file.
class HttpTest : public Serving {
 protected:
  HttpTest() : Serving(StoreKind::kSqlite) {}
};

// What a client sees of the store's answers: the same bytes from either store.
class EitherStore : public Serving, public testing::WithParamInterface<StoreKind> {
 protected:
  // GetParam() reads a static that GoogleTest sets before it creates the fixture, so it works here
  // although the WithParamInterface base is constructed after Serving.
  EitherStore() : Serving(GetParam()) {}
};

// The values are inserted without JSON escaping, so callers pass only text that needs none.
std::string loginEcho(std::string_view name, std::string_view password) {
  return "{\n    \"name\": \"" + std::string(name) + "\",\n    \"password\": \"" +
         std::string(password) + "\"\n}";
}

// The cases fall into two groups. A syntax error anywhere leaves both fields empty, even where a
// complete name came before it. A value of the wrong type spoils only its own field, so {"name":
// 5, "password": "pw"} still echoes "pw". Keys match regardless of case, with the long s (U+017F)
// folding to s, and an invalid byte or a lone surrogate turns into U+FFFD.
TEST_F(HttpTest, DecodingFailuresEchoWhatWasStored) {
  const struct {
    std::string_view body, name, password;
  } cases[] = {
      {"", "", ""},
      {" \r\n\t", "", ""},
      {"{\"name\": \"alice\"", "", ""},                   // Cut off.
      {"{\"name\": \"alice\", \"password\": }", "", ""},  // Malformed.
      {"\xef\xbb\xbf{\"name\": \"alice\"}", "", ""},      // Byte-order mark.
      {"[{\"name\": \"alice\"}]", "", ""},                // Not an object.
      {"\"alice\"", "", ""},
      {"{\"name\": 5, \"password\": \"pw\"}", "", "pw"},       // Wrong type, rest kept.
      {"{\"NAME\": \"a\", \"pa\xc5\xbfsword\": 1}", "a", ""},  // Folded keys.
      {"{\"n\\u0061me\": \"\xff\", \"password\": [1]}", "\xef\xbf\xbd", ""},
      {"{\"name\": \"\\ud800\", \"password\": {}}", "\xef\xbf\xbd", ""},
      {"{\"name\": \"x\", \"name\": null, \"name\": true}", "x", ""},  // Later values don't undo.
  };
  for (const auto& c : cases) {
    const auto answer = post("/login", c.body);
    ASSERT_TRUE(answer) << c.body;
    EXPECT_EQ(answer->status, 406) << c.body;
    EXPECT_EQ(answer->body, loginEcho(c.name, c.password)) << c.body;
  }
}

// Status 200 means that the name and password matched the stored user, so the body was read as
// JSON under each of these types.
TEST_F(HttpTest, DecodingIgnoresTheDeclaredContentType) {
  for (const std::string_view type :
       {"application/x-www-form-urlencoded", "text/xml", "text/plain"}) {
    const std::string body = R"({"name": "alice", "password": "secret"})";
    const auto answer =
        send("POST /login HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(type) +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << type;
  }
}

TEST_F(HttpTest, ChunkedBodyIsDecoded) {
  const auto answer = send(
      "POST /login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "10\r\n{\"name\": \"alice\"\r\n18\r\n, \"password\": \"secret\"}\r\n0\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// Compares the whole answer, header order included; only the date, which changes from run to run,
// is masked as "*".
TEST_P(EitherStore, LoginAnswerOnTheWire) {
  const auto answer = post("/login", R"({"name": "alice", "password": "secret"})");
  ASSERT_TRUE(answer);
  const std::string body =
      "{\n    \"uid\": \"1\",\n    \"name\": \"alice\",\n    \"password\": \"secret\",\n"
      "    \"role\": \"admin\"\n}";
  EXPECT_EQ(support::withoutDate(answer->raw),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: *\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Without the history table the write fails. A 304 never has a body, so the expected bytes end at
// the blank line, with no Content-Type or Content-Length.
TEST_P(EitherStore, FailedWriteIs304WithNothingButTheDate) {
  store_.exec("DROP TABLE history");
  const auto answer = post("/completeTask", R"({"uid": "1"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(support::withoutDate(answer->raw), "HTTP/1.1 304 Not Modified\r\nDate: *\r\n\r\n");
}

// Here, unlike with the 304, an explicit zero length tells the client that no body follows. The
// store's own message goes to the error log and not to the client, and each store words it
// differently.
TEST_P(EitherStore, HandlerFailureIs500WithEmptyBody) {
  store_.exec("DROP TABLE users");
  const auto answer = post("/login", R"({"name": "alice"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(support::withoutDate(answer->raw),
            "HTTP/1.1 500 Internal Server Error\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  EXPECT_THAT(err_.contents(), HasSubstr(store_.isPostgres() ? "relation \"users\" does not exist"
                                                             : "no such table: users"));
}

// The fixture's activity has id 1, so adding 2 to 40 makes forty rows. Finding "40" in the body
// shows that the last one added came through the chunked answer.
TEST_P(EitherStore, LongTaskListIsChunked) {
  for (int i = 2; i <= 40; ++i)
    store_.exec("INSERT INTO activities VALUES ('" + std::to_string(i) + "', 'task', 1)");
  const auto answer = send("GET /getTasks HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->chunked);
  EXPECT_GT(answer->body.size(), 2048u);
  EXPECT_THAT(answer->body, HasSubstr("\"tid\": \"40\""));
}

// Waits up to 10 s for `text` to show in `fd`'s contents; returns them.
std::string awaitContents(const support::CapturedFd& fd, std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string contents = fd.contents();
  while (contents.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    contents = fd.contents();
  }
  return contents;
}

// A client that reads nothing for now: its receive buffer is as small as the system allows,
// so that an answer larger than the server's send buffer can hold stays unwritten.
std::unique_ptr<HttpClient> stalledClient(std::uint16_t port) {
  // The socket exists before it is connected, so its receive buffer can be shrunk first; the
  // window offered in the handshake depends on it.
  auto client = std::make_unique<HttpClient>();
  const int small = 4096;
  ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client->connect(port);
  return client;
}

TEST_P(EitherStore, LongAnswerIsLoggedAfterItsLastByte) {
  // More than the largest send buffer that the system lets a socket grow to.
  std::size_t sendBufferMax = 4 << 20;
  // The file holds three numbers, minimum, default and maximum; reading them into one variable
  // leaves the last. If the file cannot be opened, the 4 MiB set above stays.
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> sendBufferMax >> sendBufferMax >> sendBufferMax;
  // One and a half times the buffer, plus some spare rows. For 4 MiB that is 96 + 16 = 112, so ids
  // 2 to 112 add 111 names of 64 KiB, nearly 7 MiB. In the SQLite statement, the hex of 32768 zero
  // bytes gives the 65536 digits that become x's.
  const std::size_t rows = sendBufferMax * 3 / 2 / 65536 + 16;
  // Tasks named by 65536 x's each.
  store_.exec(
      store_.isPostgres()
          ? "INSERT INTO activities SELECT i, repeat('x', 65536), 1 FROM generate_series(2, " +
                std::to_string(rows) + ") AS i"
          : "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(rows) +
                ") INSERT INTO activities SELECT i, replace(hex(zeroblob(32768)), '0', 'x'), "
                "1 FROM n");
  const std::string request = "GET /getTasks HTTP/1.1\r\nHost: t\r\n\r\n";

  const std::unique_ptr<HttpClient> reader = stalledClient(http_.port());
  ASSERT_TRUE(reader->send(request));
  pollfd pfd{reader->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10'000), 1);  // The answer has begun to arrive.
  // The client has read nothing yet and the rest of the answer cannot fit in the buffers, so a log
  // line at this point would have come before the last byte.
  EXPECT_THAT(out_.contents(), testing::Not(HasSubstr("/getTasks")));
  const auto answer = reader->readAnswer();
  ASSERT_TRUE(answer) << reader->error();
  EXPECT_TRUE(answer->chunked);
  EXPECT_GT(answer->body.size(), sendBufferMax);
  // The client can have the last byte before the line is written, hence the wait. Including the
  // newline in the awaited text makes sure the line is complete.
  const std::string logged = awaitContents(out_, "\"/getTasks\"\n");
  EXPECT_THAT(logged, HasSubstr("| 200 |"));
  EXPECT_THAT(logged, testing::Not(HasSubstr("Error #")));

  // A peer that resets the connection halfway: the line still comes, with the reason below.
  std::unique_ptr<HttpClient> leaver = stalledClient(http_.port());
  ASSERT_TRUE(leaver->send(request));
  pfd.fd = leaver->fd();
  ASSERT_EQ(::poll(&pfd, 1, 10'000), 1);
  // Lingering switched on with a zero timeout makes close() send a reset instead of an orderly
  // end, so the server's remaining writes fail.
  const linger reset{1, 0};
  ::setsockopt(leaver->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  leaver.reset();  // Closed with bytes unread and no lingering: a reset.
  // The first request already logged this path, so the wait is for the error text, which only the
  // broken request produces.
  EXPECT_THAT(awaitContents(out_, "Error #01: "), HasSubstr("\"/getTasks\"\nError #01: "));
}

TEST_F(HttpTest, EncodedPathIsMatchedDecoded) {
  // %54 is "T", so the path decodes to /getTasks, and the log shows it decoded too.
  const auto answer = send("GET /get%54asks HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_THAT(out_.contents(), HasSubstr("\"/getTasks\""));
}

// The client is used directly because readAnswer() must be told that this answers a HEAD, whose
// headers may announce a body that never comes. The path is served for GET, yet HEAD gets 404.
TEST_F(HttpTest, NotFoundForHeadHasNoBody) {
  HttpClient client(http_.port());
  ASSERT_TRUE(client.send("HEAD /getTasks HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto answer = client.readAnswer(/*headRequest=*/true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "");
  ASSERT_NE(answer->header("Content-Type"), nullptr);
  EXPECT_EQ(*answer->header("Content-Type"), "text/plain");
}

// A GET is redirected with 301, its query kept and a short HTML body added. A POST gets 307, which
// tells the client to repeat the same method and body, and a forwarded prefix is put before the
// path: /api and /login give /api/login.
TEST_F(HttpTest, TrailingSlashRedirectsOnTheWire) {
  const auto get = send("GET /getTasks/?a=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(get);
  const std::string body = "<a href=\"/getTasks?a=1\">Moved Permanently</a>.\n\n";
  EXPECT_EQ(support::withoutDate(get->raw),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /getTasks?a=1\r\n"
            "Content-Type: text/html; charset=utf-8\r\nDate: *\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);

  const auto post = send(
      "POST /login/ HTTP/1.1\r\nHost: t\r\nX-Forwarded-Prefix: /api\r\nContent-Length: 2\r\n"
      "\r\n{}");
  ASSERT_TRUE(post);
  EXPECT_EQ(support::withoutDate(post->raw),
            "HTTP/1.1 307 Temporary Redirect\r\nLocation: /api/login\r\nDate: *\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_THAT(out_.contents(), testing::Not(HasSubstr("/login/")));  // No request-log line.
}

INSTANTIATE_TEST_SUITE_P(Stores, EitherStore, testing::ValuesIn(support::storesUnderTest()),
                         [](const testing::TestParamInfo<StoreKind>& info) {
                           // The store's name becomes the last part of each test's name, so it
                           // must be unique and made of characters that GoogleTest accepts there.
                           return support::storeName(info.param);
                         });

}  // namespace
