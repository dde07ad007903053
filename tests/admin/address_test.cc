// tests/admin/address_test.cc
#include "admin/address.h"

#include <gtest/gtest.h>

namespace admin {
namespace {

// A null pointer, which is what getenv gives for an unset variable, and an empty string both yield
// the nullopt alternative, distinct from a refusal.
TEST(ParseAddress, UnsetOrEmptyMeansNoListener) {
  EXPECT_TRUE(std::holds_alternative<std::nullopt_t>(parseAddress(nullptr)));
  EXPECT_TRUE(std::holds_alternative<std::nullopt_t>(parseAddress("")));
}

TEST(ParseAddress, AcceptsHostAndPort) {
  // The ports touch both ends of the accepted range, 1 and 65535. Brackets only delimit an IPv6
  // host: "[::1]:9464" gives the host "::1".
  const struct {
    const char* value;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:8081", "127.0.0.1", 8081},
      {"localhost:1", "localhost", 1},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"[::1]:9464", "::1", 9464},
      {"metrics-1.internal:80", "metrics-1.internal", 80},
  };
  for (const auto& c : cases) {
    const AddressSetting setting = parseAddress(c.value);
    const auto* address = std::get_if<Address>(&setting);
    ASSERT_NE(address, nullptr) << c.value;
    EXPECT_EQ(address->host, c.host) << c.value;
    EXPECT_EQ(address->port, c.port) << c.value;
  }
}

TEST(ParseAddress, RejectsWithAOneLineReason) {
  // Length counts as well as value: "0008081" is 8081 as a number, yet it is refused.
  for (const char* value : {"8081", "127.0.0.1", "127.0.0.1:", ":8081", "127.0.0.1:0",
                            "127.0.0.1:65536", "127.0.0.1:80a", "127.0.0.1:-1", "::1:8081",
                            "[]:8081", "host name:8081", "a/b:8081", "127.0.0.1:0008081"}) {
    const AddressSetting setting = parseAddress(value);
    const auto* reason = std::get_if<std::string>(&setting);
    ASSERT_NE(reason, nullptr) << value;
    EXPECT_FALSE(reason->empty()) << value;
    // Start-up prints the reason as the end of a single line on standard error.
    EXPECT_EQ(reason->find('\n'), std::string::npos) << value;
  }
}

}  // namespace
}  // namespace admin
