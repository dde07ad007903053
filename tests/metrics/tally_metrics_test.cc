// tests/metrics/tally_metrics_test.cc
#include "metrics/tally_metrics.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/counter.h"

namespace metrics {
namespace {

TEST(StatusSlots, SameStatusSameSlotAndOverflowIsOther) {
  StatusSlots slots;
  const std::size_t ok = slots.slot(200);
  EXPECT_EQ(slots.slot(404), ok + 1);
  EXPECT_EQ(slots.slot(200), ok);
  EXPECT_EQ(slots.status(ok), 200);
  for (int status = 300; slots.slot(status) != StatusSlots::kSlots - 1; ++status) {
  }
  EXPECT_EQ(slots.slot(599), StatusSlots::kSlots - 1);
  EXPECT_EQ(slots.status(StatusSlots::kSlots - 1), -1);
  EXPECT_EQ(slots.slot(200), ok);  // The statuses seen first keep their own slots.
}

// Many threads (more than there are slots) add at once: nothing is lost, and statuses that
// race for a free slot end with one slot each.
TEST(ShardedFigures, ConcurrentAddsAreExact) {
  Counter counter;
  Level level;
  Histogram histogram({10});
  StatusSlots slots;
  constexpr int kThreads = kShards + 8;
  constexpr int kEach = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.add();
        level.raise();
        histogram.observe(i % 2 == 0 ? 5 : 50);
      }
      // Raised here, lowered on another thread: the sum still comes back to zero.
      slots.slot(200 + t % 3);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::thread lowerer([&] {
    for (int i = 0; i < kThreads * kEach; ++i) level.lower();
  });
  lowerer.join();
  EXPECT_EQ(counter.value(), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(level.value(), 0);
  const HistogramSnapshot snapshot = histogram.snapshot();
  EXPECT_EQ(snapshot.count, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(snapshot.cumulative[0], std::uint64_t{kThreads} * kEach / 2);
  std::vector<int> seen;
  for (std::size_t s = 0; s < StatusSlots::kSlots; ++s)
    if (slots.status(s) > 0) seen.push_back(slots.status(s));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{200, 201, 202}));
}

TEST(HttpFigures, RoutesKeepTheirSlotsAndExtraRoutesCountAsOther) {
  HttpFigures figures;
  EXPECT_EQ(figures.addRoute("/a"), 1u);
  EXPECT_EQ(figures.addRoute("/b"), 2u);
  EXPECT_EQ(figures.addRoute("/a"), 1u);  // A second engine registering the same route.
  for (int i = 0; i < 10; ++i) figures.addRoute("/extra" + std::to_string(i));
  EXPECT_EQ(figures.addRoute("/late"), HttpFigures::kOtherRoute);
  EXPECT_EQ(figures.routeLabels().size(), HttpFigures::kRoutes);
  EXPECT_EQ(figures.routeLabels()[0], "other");

  figures.answered(1, 200, std::chrono::microseconds(70));
  figures.answered(1, 200, std::chrono::nanoseconds(-5));  // A clock step: counted as 0.
  const std::size_t ok = figures.requestStatuses.slot(200);
  EXPECT_EQ(figures.requests.value(1 * StatusSlots::kSlots + ok), 2u);
  const HistogramSnapshot durations = figures.durations[1].snapshot();
  EXPECT_EQ(durations.cumulative[0], 1u);  // 0 ns, at or below 50 us.
  EXPECT_EQ(durations.cumulative[1], 2u);  // 70 us, at or below 100 us.
  EXPECT_EQ(durations.sum, 70'000u);
}

}  // namespace
}  // namespace metrics
