// tests/web/handler_failure_test.cc
#include "web/handler_failure.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace web {
namespace {

// Checks what a HandlerFailure knows about itself: the place where it was constructed, as the
// first frame of its trace, and whether its error code stands for a lost connection. The engine
// tests rely on the second when a failure is to be recorded and not answered.
TEST(HandlerFailure, TraceStartsWhereItWasRaised) {
  const HandlerFailure failure("no such table: users");
  // Must stay directly below the construction: the 1 taken off leads back to that line.
  const int line = __LINE__ - 1;
  const auto frames = failure.trace().frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].file + ":" + std::to_string(frames[0].line),
            std::string(__FILE__) + ":" + std::to_string(line));
}

TEST(HandlerFailure, BrokenPipeIsABrokenConnection) {
  const HandlerFailure failure("write", std::error_code(EPIPE, std::system_category()));
  EXPECT_TRUE(failure.brokenConnection());
  // The text is the caller's words, a colon and the error code's own message.
  EXPECT_EQ(failure.text(), "write: Broken pipe");
}

// Matched by error value in whichever category it comes, not by the words of its message.
TEST(HandlerFailure, BrokenConnectionIsKnownByItsErrorCode) {
  // EPIPE and ECONNRESET count in both the system and the generic category. A timeout and a
  // refused connection are network errors too, yet must give false.
  const struct {
    std::error_code error;
    bool broken;
  } cases[] = {
      {std::error_code(EPIPE, std::system_category()), true},
      {std::error_code(ECONNRESET, std::system_category()), true},
      {std::make_error_code(std::errc::broken_pipe), true},
      {std::make_error_code(std::errc::connection_reset), true},
      {std::error_code(ETIMEDOUT, std::system_category()), false},
      {std::error_code(ECONNREFUSED, std::system_category()), false},
      {std::make_error_code(std::io_errc::stream), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HandlerFailure("write", c.error).brokenConnection(), c.broken) << c.error.message();
}

}  // namespace
}  // namespace web
