// tests/http/request_dump_test.cc
#include "http/request_dump.h"

#include <string_view>

#include <gtest/gtest.h>

namespace http {
namespace {

// Compares the exact text that formatRequestDump returns with literals, using Request values
// filled in by hand, so no parser or connection takes part. One large request covers ordering,
// naming and masking of headers, and two small ones cover lines that drop out.
Request dumpedRequest() {
  Request request;
  request.method = "POST";
  request.target = "/login?x=1";
  request.path = "/login";
  request.rawQuery = "x=1";
  request.remoteAddress = "127.0.0.1:40000";
  // The names come unsorted and in mixed case, and Accept appears in two spellings. Both must end
  // up under one name, with text/plain still ahead of application/json.
  request.headers = {
      {"host", "localhost:8080"},
      {"user-agent", "curl/7.88"},
      {"Transfer-Encoding", "gzip, chunked"},
      {"authorization", "Basic c2VjcmV0"},
      {"X-forwarded-FOR", "203.0.113.5"},
      {"Cookie", "session=abc"},
      {"Accept", "text/plain"},
      {"Proxy-Authorization", "Bearer t"},
      {"accept", "application/json"},
      {"Content-Type", "application/json"},
  };
  return request;
}

// Host and Transfer-Encoding stand ahead of the sorted block, and the codings lose the space after
// their comma.
constexpr std::string_view kDump =
    "POST /login?x=1 HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "Transfer-Encoding: gzip,chunked\r\n"
    "Accept: text/plain\r\n"
    "Accept: application/json\r\n"
    "Authorization: *\r\n"
    "Content-Type: application/json\r\n"
    "Cookie: *\r\n"
    "Proxy-Authorization: *\r\n"
    "User-Agent: curl/7.88\r\n"
    "X-Forwarded-For: 203.0.113.5\r\n"
    "\r\n";

TEST(RequestDump, SortedCanonicalNamesAndMaskedCredentials) {
  EXPECT_EQ(formatRequestDump(dumpedRequest()), kDump);
}

TEST(RequestDump, AbsoluteFormTargetHasNoHostLine) {
  Request request;
  request.method = "GET";
  request.target = "http://localhost:8080/getTasks";
  request.path = "/getTasks";
  request.versionMinor = 0;
  request.absoluteFormTarget = true;
  // Host is in the header list, yet the expected dump leaves it out because the target is in
  // absolute form.
  request.headers = {{"Host", "localhost:8080"}, {"Content-Length", "0"}};
  EXPECT_EQ(formatRequestDump(request),
            "GET http://localhost:8080/getTasks HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
}

TEST(RequestDump, NoHostOrCodingsWhenAbsent) {
  Request request;
  request.method = "GET";
  request.target = "/";
  request.versionMinor = 0;
  EXPECT_EQ(formatRequestDump(request), "GET / HTTP/1.0\r\n\r\n");
}

}  // namespace
}  // namespace http
