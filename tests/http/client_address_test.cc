// tests/http/client_address_test.cc
#include "http/client_address.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

// The request line is the same for every case, so only the remote address and the header fields
// can change the result.
Request requestFrom(std::string_view remote, const std::vector<HeaderField>& headers) {
  Request request;
  request.method = "GET";
  request.target = "/getTasks";
  request.path = "/getTasks";
  request.remoteAddress = remote;
  request.headers = HeaderFields(headers);
  return request;
}

TEST(ClientAddress, ForwardingHeadersThenRemote) {
  const struct {
    std::string_view remote;
    std::vector<HeaderField> headers;
    // Empty when the remote is not a numeric address with a port; a valid X-Forwarded-For does not
    // rescue "localhost:5000".
    std::string_view client;
  } cases[] = {
      {"127.0.0.1:5000", {}, "127.0.0.1"},
      {"[::1]:5000", {}, "::1"},
      {"[0:0:0:0:0:0:0:1]:5000", {}, "::1"},
      {"[::ffff:127.0.0.1]:5000", {}, "127.0.0.1"},
      {"[2001:DB8::1]:80", {}, "2001:db8::1"},
      {"localhost:5000", {}, ""},
      {"127.0.0.1", {}, ""},
      {"::1:5000", {}, ""},
      {"", {}, ""},
      {"localhost:5000", {{"X-Forwarded-For", "203.0.113.5"}}, ""},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.5, 10.0.0.1"}}, "203.0.113.5"},
      {"127.0.0.1:5000", {{"x-forwarded-for", " 203.0.113.5 ,10.0.0.1 "}}, "203.0.113.5"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "2001:DB8::1"}}, "2001:DB8::1"},  // As written.
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.5, bogus"}, {"X-Real-IP", "198.51.100.7"}},
       "198.51.100.7"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "bogus, 10.0.0.1"}}, "127.0.0.1"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.5,,10.0.0.1"}}, "127.0.0.1"},
      {"127.0.0.1:5000", {{"X-Forwarded-For", ""}, {"X-Real-IP", "198.51.100.7"}}, "198.51.100.7"},
      {"127.0.0.1:5000", {{"X-Real-IP", "198.51.100.7"}}, "198.51.100.7"},
      {"127.0.0.1:5000", {{"X-Real-IP", "198.51.100.007"}}, "127.0.0.1"},
      {"127.0.0.1:5000", {{"X-Real-IP", "fe80::1%eth0"}}, "127.0.0.1"},
      // Only the first field line of a name counts.
      {"127.0.0.1:5000",
       {{"X-Forwarded-For", "bogus"}, {"X-Forwarded-For", "203.0.113.5"}},
       "127.0.0.1"},
  };
  for (const auto& c : cases) {
    const Request request = requestFrom(c.remote, c.headers);
    // Many cases share one remote address, so the failure message needs the fields as well to tell
    // which case failed.
    std::string headers;
    for (const auto& h : c.headers) headers.append(" ").append(h.name).append("=").append(h.value);
    EXPECT_EQ(clientAddress(request), c.client) << c.remote << headers;
  }
}

}  // namespace
}  // namespace http
