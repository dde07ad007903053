// tests/http/read_wait_test.cc
#include "http/read_wait.h"

#include <gtest/gtest.h>

namespace {

TEST(ReadWait, AWaitIsPendingFromItsStartUntilItCompletes) {
  http::ReadWait waits;
  const http::ReadWait::Ticket upcoming = waits.upcoming();
  EXPECT_FALSE(waits.pending(upcoming));
  const http::ReadWait::Ticket first = waits.start();
  EXPECT_EQ(first, upcoming);
  EXPECT_TRUE(waits.pending(first));
  EXPECT_TRUE(waits.complete(first));
  EXPECT_FALSE(waits.pending(first));

  const http::ReadWait::Ticket second = waits.start();
  EXPECT_FALSE(waits.pending(first));  // Only the last wait started can be pending.
  EXPECT_TRUE(waits.pending(second));
}

// A wait may have completed, its handler queued, by the time the connection drops it to serve
// a body it found whole: its completion must not go on reading while the request is served.
TEST(ReadWait, ADroppedWaitsCompletionDoesNothingEvenAfterSuccess) {
  http::ReadWait waits;
  const http::ReadWait::Ticket dropped = waits.start();
  waits.drop();
  EXPECT_FALSE(waits.pending(dropped));
  EXPECT_FALSE(waits.complete(dropped));

  // The next wait is not affected.
  const http::ReadWait::Ticket next = waits.start();
  EXPECT_TRUE(waits.pending(next));
  EXPECT_TRUE(waits.complete(next));
}

}  // namespace
