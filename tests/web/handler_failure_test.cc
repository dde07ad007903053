// tests/web/handler_failure_test.cc
#include "web/handler_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace web {
namespace {

TEST(HandlerFailure, TraceStartsWhereItWasRaised) {
  const HandlerFailure failure("no such table: users");
  const int line = __LINE__ - 1;
  const auto frames = failure.trace().frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].file + ":" + std::to_string(frames[0].line),
            std::string(__FILE__) + ":" + std::to_string(line));
}

TEST(HandlerFailure, BrokenPipeIsABrokenConnection) {
  const HandlerFailure failure("write", std::error_code(EPIPE, std::system_category()));
  EXPECT_TRUE(failure.brokenConnection());
  EXPECT_EQ(failure.text(), "write: Broken pipe");
}

}  // namespace
}  // namespace web
