// tests/http/http_response_test.cc
#include "http/http_response.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kDate = "Sat, 02 Jan 2027 11:00:00 GMT";

// A recognisable body piece of `n` bytes.
std::string piece(char c, std::size_t n) { return std::string(n, c); }

std::string frame(std::optional<int> status, const http::HeaderList& fields,
                  const std::vector<std::string>& pieces, http::FramingOptions options,
                  bool* closeAfter = nullptr) {
  http::RecordedAnswer answer;
  if (status) answer.writeHead(*status, fields);
  for (const std::string& p : pieces) EXPECT_FALSE(answer.writeBody(p));
  options.date = kDate;
  http::ByteBuffer out;
  const bool close = http::frameAnswer(answer, options, out);
  if (closeAfter != nullptr) *closeAfter = close;
  return std::string(out.view());
}

TEST(FrameAnswer, HeadsLengthsAndConnectionFields) {
  const http::HeaderList json = {{"Content-Type", "application/json"}};
  const http::FramingOptions v11{};
  const http::FramingOptions v10{.versionMinor = 0, .keepAlive = false};
  const http::FramingOptions v10KeepAlive{.versionMinor = 0};
  const http::FramingOptions head{.headRequest = true};
  const http::FramingOptions close{.keepAlive = false};
  const http::FramingOptions unsettled{.bodyUnsettled = true};
  const struct {
    std::string_view name;
    std::optional<int> status;
    http::HeaderList fields;
    std::vector<std::string> pieces;
    http::FramingOptions options;
    std::string bytes;
    bool closeAfter;
  } cases[] = {
      {"nothing written is a 200 of no length",
       std::nullopt,
       {},
       {},
       v11,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n",
       false},
      {"a short body leaves whole with its length",
       200,
       json,
       {"{", "}"},
       v11,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 2\r\n\r\n{}",
       false},
      {"a body without a head is a 200",
       std::nullopt,
       {},
       {"ab"},
       v11,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 2\r\n\r\nab",
       false},
      {"HEAD keeps the length, drops the body",
       404,
       {},
       {"abc"},
       head,
       "HTTP/1.1 404 Not Found\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 3\r\n\r\n",
       false},
      {"204 has no body and no length",
       204,
       {},
       {"dropped"},
       v11,
       "HTTP/1.1 204 No Content\r\nDate: " + std::string(kDate) + "\r\n\r\n",
       false},
      {"304 has no content type either",
       304,
       json,
       {"dropped"},
       v11,
       "HTTP/1.1 304 Not Modified\r\nDate: " + std::string(kDate) + "\r\n\r\n",
       false},
      {"1xx has no body",
       103,
       {},
       {"x"},
       v11,
       "HTTP/1.1 103 Early Hints\r\nDate: " + std::string(kDate) + "\r\n\r\n",
       false},
      {"a status without a reason keeps the blank",
       299,
       {},
       {},
       v11,
       "HTTP/1.1 299 \r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n",
       false},
      {"HTTP/1.0 without keep-alive closes",
       200,
       {},
       {"a"},
       v10,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 1\r\nConnection: close\r\n\r\na",
       true},
      {"HTTP/1.0 with keep-alive says so",
       200,
       {},
       {"a"},
       v10KeepAlive,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\na",
       false},
      {"Connection: close asked for",
       200,
       {},
       {},
       close,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"an unsettled request body closes",
       200,
       {},
       {},
       unsettled,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"a line break in a value goes out as a blank",
       200,
       {{"X-A", "1\r\nX-B: 2\n"}},
       {},
       v11,
       "HTTP/1.1 200 OK\r\nX-A: 1  X-B: 2 \r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    bool closeAfter = false;
    EXPECT_EQ(frame(c.status, c.fields, c.pieces, c.options, &closeAfter), c.bytes) << c.name;
    EXPECT_EQ(closeAfter, c.closeAfter) << c.name;
  }
}

TEST(FrameAnswer, ChunksAreCutWhereTheWritesTookTheBodyPastTheHold) {
  const std::string a = piece('a', 2000);
  const std::string b = piece('b', 48);  // Up to the hold exactly.
  const std::string c = piece('c', 1);   // One past it.
  const std::string d = piece('d', 3000);
  const std::string e = piece('e', 5);
  const std::string head = "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\n";
  const struct {
    std::string_view name;
    std::vector<std::string> pieces;
    http::FramingOptions options;
    std::string bytes;
    bool closeAfter;
  } cases[] = {
      {"exactly the hold leaves with its length",
       {a, b},
       {},
       head + "Content-Length: 2048\r\n\r\n" + a + b,
       false},
      {"the write past the hold joins the first chunk",
       {a, b, c},
       {},
       head + "Transfer-Encoding: chunked\r\n\r\n801\r\n" + a + b + c + "\r\n0\r\n\r\n",
       false},
      {"each later write is a chunk; an empty one is none",
       {a, d, "", e},
       {},
       head + "Transfer-Encoding: chunked\r\n\r\n" + "1388\r\n" + a + d + "\r\n5\r\n" + e +
           "\r\n0\r\n\r\n",
       false},
      {"one long write is one chunk",
       {d},
       {},
       head + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + d + "\r\n0\r\n\r\n",
       false},
      {"HTTP/1.0 gets the bytes as they are and the close ends them",
       {a, d, e},
       {.versionMinor = 0},
       head + "Connection: close\r\n\r\n" + a + d + e,
       true},
      {"HEAD of a long answer: the chunked head alone",
       {a, d},
       {.headRequest = true},
       head + "Transfer-Encoding: chunked\r\n\r\n",
       false},
      {"HEAD of a long answer for HTTP/1.0 closes",
       {a, d},
       {.versionMinor = 0, .headRequest = true},
       head + "Connection: close\r\n\r\n",
       true},
  };
  for (const auto& tc : cases) {
    bool closeAfter = false;
    EXPECT_EQ(frame(200, {}, tc.pieces, tc.options, &closeAfter), tc.bytes) << tc.name;
    EXPECT_EQ(closeAfter, tc.closeAfter) << tc.name;
  }
}

TEST(FrameAnswer, LeavesTheAnswerEmptyButForItsWrittenCall) {
  http::RecordedAnswer answer;
  answer.writeHead(201, {{"X-A", "1"}});
  ASSERT_FALSE(answer.writeBody(piece('x', 5000)));
  bool called = false;
  ASSERT_TRUE(answer.streamed());
  answer.whenWritten([&called](boost::system::error_code) { called = true; });
  http::ByteBuffer out;
  (void)http::frameAnswer(answer, {.date = kDate}, out);
  EXPECT_FALSE(answer.streamed());

  // The next answer framed from it starts afresh.
  http::ByteBuffer next;
  (void)http::frameAnswer(answer, {.date = kDate}, next);
  EXPECT_EQ(next.view(),
            "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n");
  const auto written = answer.takeWhenWritten();
  ASSERT_TRUE(written);
  written({});
  EXPECT_TRUE(called);
}

TEST(FrameAnswer, RewrittenBodilessKeepsTheFieldsAndDropsTheBody) {
  http::RecordedAnswer answer;
  answer.writeHead(200, {{"Content-Type", "application/json"}, {"X-A", "1"}});
  ASSERT_FALSE(answer.writeBody(piece('x', 4000)));
  ASSERT_TRUE(answer.rewriteBodiless(304));
  EXPECT_FALSE(answer.streamed());
  http::ByteBuffer out;
  EXPECT_FALSE(http::frameAnswer(answer, {.date = kDate}, out));
  EXPECT_EQ(out.view(),
            "HTTP/1.1 304 Not Modified\r\nX-A: 1\r\nDate: " + std::string(kDate) + "\r\n\r\n");
}

}  // namespace
