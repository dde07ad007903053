// tests/store/postgres/fiber_test.cc
// Fibers suspend and resume in the order their runner chooses, keep their own stacks, reuse
// them, and keep exceptions to themselves.
#include "store/postgres/fiber.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace store::postgres {
namespace {

// Enough for bodies that make only shallow calls; the tests that recurse pick their own sizes.
constexpr std::size_t kStack = 64 * 1024;

TEST(Fiber, SuspendsAndResumesWhereItStopped) {
  std::vector<std::string> events;
  Fiber fiber(kStack);
  EXPECT_EQ(Fiber::current(), nullptr);
  // start() only installs the body. If it ran any of it, "second 2" would come before "between".
  fiber.start([&] {
    EXPECT_EQ(Fiber::current(), &fiber);
    // Lives on the fiber's own stack, so it must still be 1 after the switch away and back.
    int local = 1;
    events.push_back("first " + std::to_string(local));
    fiber.suspend();
    ++local;
    events.push_back("second " + std::to_string(local));
  });
  fiber.resume();
  EXPECT_TRUE(fiber.suspended());
  EXPECT_EQ(Fiber::current(), nullptr);
  events.push_back("between");
  fiber.resume();
  EXPECT_TRUE(fiber.finished());
  EXPECT_EQ(events, (std::vector<std::string>{"first 1", "between", "second 2"}));
}

TEST(Fiber, ManyInterleaveInTheOrderTheyAreResumed) {
  constexpr int kFibers = 32;
  constexpr int kSteps = 3;
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::vector<int> order;
  for (int i = 0; i < kFibers; ++i) {
    fibers.push_back(std::make_unique<Fiber>(kStack));
    Fiber& fiber = *fibers.back();
    fiber.start([&order, &fiber, i] {
      for (int step = 0; step < kSteps; ++step) {
        // Numbered so that correct interleaving counts up from zero: fiber 5 at step 2 records 2 *
        // 32 + 5 = 69, and the whole run gives 0 to 95.
        order.push_back(step * kFibers + i);
        fiber.suspend();
      }
    });
  }
  // One round more than kSteps: the fourth resume takes each body past its third suspend, so that
  // it returns.
  for (int step = 0; step <= kSteps; ++step) {
    for (auto& fiber : fibers) fiber->resume();
  }
  for (auto& fiber : fibers) EXPECT_TRUE(fiber->finished());
  ASSERT_EQ(order.size(), std::size_t{kFibers * kSteps});
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<int>(i));
}

TEST(Fiber, RunsOneBodyAfterAnotherOnItsStack) {
  Fiber fiber(kStack);
  int total = 0;
  for (int round = 1; round <= 100; ++round) {
    // A new body may start because the last one finished: the first resume reaches the suspend,
    // the second adds the round. The sum of 1 to 100 is 5050.
    fiber.start([&, round] {
      fiber.suspend();
      total += round;
    });
    fiber.resume();
    fiber.resume();
    ASSERT_TRUE(fiber.finished());
  }
  EXPECT_EQ(total, 5050);
}

// A frame of `depth` kilobytes' worth of calls, to use most of a stack.
int deep(int depth) {
  // volatile keeps the array from being optimized away, so each call uses at least a kilobyte.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  // Adding after the call returns keeps each frame in use. deep(100) gives 100 + 99 + ... + 0 =
  // 5050.
  return depth == 0 ? frame[0] : deep(depth - 1) + frame[0];
}

TEST(Fiber, GivesTheBodyTheStackAskedFor) {
  // deep(100) makes 101 nested calls, over 101 KiB, which kStack could not hold.
  Fiber fiber(256 * 1024);
  int sum = -1;
  fiber.start([&] {
    fiber.suspend();
    sum = deep(100);
  });
  fiber.resume();
  fiber.resume();
  EXPECT_EQ(sum, 5050);
}

TEST(Fiber, ExceptionsThrownAndCaughtInsideStayThere) {
  Fiber a(kStack);
  Fiber b(kStack);
  std::vector<std::string> caught;
  const auto body = [&caught](Fiber& self, const std::string& name) {
    // The name is copied because the returned closure outlives the temporary string it was made
    // from.
    return [&caught, &self, name] {
      try {
        self.suspend();
        throw std::runtime_error(name);
      } catch (const std::runtime_error& e) {
        caught.push_back(e.what());
      }
      self.suspend();
      try {
        throw std::logic_error(name + " again");
      } catch (const std::logic_error& e) {
        caught.push_back(e.what());
      }
    };
  };
  a.start(body(a, "a"));
  b.start(body(b, "b"));
  // Three resumes each: up to the first suspend, through the first catch to the second suspend,
  // then through the second catch to the end. Resuming b first puts its entries first.
  for (int i = 0; i < 3; ++i) {
    b.resume();
    a.resume();
  }
  EXPECT_TRUE(a.finished());
  EXPECT_TRUE(b.finished());
  EXPECT_EQ(caught, (std::vector<std::string>{"b", "a", "b again", "a again"}));
  EXPECT_EQ(std::uncaught_exceptions(), 0);
}

TEST(Fiber, AnExceptionEscapingTheBodyIsDropped) {
  Fiber fiber(kStack);
  fiber.start([&] {
    fiber.suspend();
    throw std::runtime_error("escapes");
  });
  fiber.resume();
  EXPECT_NO_THROW(fiber.resume());
  EXPECT_TRUE(fiber.finished());
  bool ran = false;
  // Dropping the exception must leave the fiber finished, the state from which a new body can
  // start.
  fiber.start([&] { ran = true; });
  fiber.resume();
  EXPECT_TRUE(ran) << "the fiber serves again";
}

TEST(FiberDeathTest, AnOverflowFaultsOnTheGuardPage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Sixty-five frames of a kilobyte cannot fit in 16 KiB. The empty pattern accepts whatever the
  // dying process prints.
  EXPECT_DEATH(
      {
        Fiber fiber(16 * 1024);
        fiber.start([] { deep(64); });
        fiber.resume();
      },
      "");
}

}  // namespace
}  // namespace store::postgres
