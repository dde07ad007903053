// tests/base/spin_wait_test.cc
#include "base/spin_wait.h"

#include <chrono>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the spin reads it, by `step` each time.
struct SteppingClock {
  std::chrono::steady_clock::time_point* at;
  std::chrono::nanoseconds step;
  std::chrono::steady_clock::time_point operator()() const { return *at += step; }
};

TEST(SpinUntil, EndsWhenReadyOrAtItsBound) {
  const struct {
    const char* name;
    Spin spin;
    int readyAtAsk;  // 0: never.
    bool ready;
    int asks;
  } cases[] = {
      {"ready at once", {.turns = 64}, 1, true, 1},
      {"ready within the turns", {.turns = 64}, 10, true, 10},
      {"the turns run out", {.turns = 64}, 0, false, 64},
      {"ready within the time", {.span = 10us, .turnsPerYield = 1}, 5, true, 5},
      // The clock moves 1 us a read: read once at the start, then after every fourth ask.
      {"the time runs out", {.span = 10us, .turnsPerYield = 4}, 0, false, 40},
  };
  for (const auto& c : cases) {
    std::chrono::steady_clock::time_point at{};
    int asks = 0;
    const bool ready = spinUntil(
        c.spin, [&] { return ++asks == c.readyAtAsk; }, SteppingClock{&at, 1us});
    EXPECT_EQ(ready, c.ready) << c.name;
    EXPECT_EQ(asks, c.asks) << c.name;
  }
}

TEST(SpinUntil, AsksOnceWhereSpinningIsNotAllowed) {
  allowSpinning(false);
  int asks = 0;
  const bool ready = spinUntil({.turns = 64}, [&] { return ++asks == 3; });
  allowSpinning(true);
  EXPECT_FALSE(ready);
  EXPECT_EQ(asks, 1);
  EXPECT_TRUE(spinUntil({.turns = 64}, [&] { return ++asks == 3; }));
}

}  // namespace
}  // namespace base
