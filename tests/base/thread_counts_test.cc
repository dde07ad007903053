// tests/base/thread_counts_test.cc
#include "base/thread_counts.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ThreadCounts, PoolsFollowTheCpusAndOnlyThreadsThatLeaveACpuFreeSpin) {
  // From two CPUs up, readers and spares add up to the CPUs, as 4 and 11 do for 15; a single CPU
  // still gets two readers. Spinning starts between five and six CPUs, hence a row for each.
  const struct {
    std::size_t cpus, loops, readers, spares;
    bool spin;
  } cases[] = {
      {1, 1, 2, 0, false},  {2, 1, 2, 0, false},   {3, 2, 2, 1, false}, {4, 2, 2, 2, false},
      {5, 2, 2, 3, false},  {6, 2, 2, 4, true},    {8, 3, 2, 6, true},  {15, 5, 4, 11, true},
      {16, 5, 4, 12, true}, {64, 17, 4, 60, true},
  };
  for (const auto& c : cases) {
    // The CPU count is passed in, so the results don't depend on the machine running the test.
    const ThreadCounts counts = threadCounts(c.cpus);
    EXPECT_EQ(counts.loops, c.loops) << c.cpus << " CPUs";
    EXPECT_EQ(counts.readers, c.readers) << c.cpus << " CPUs";
    EXPECT_EQ(counts.spareReaders, c.spares) << c.cpus << " CPUs";
    EXPECT_EQ(counts.spin, c.spin) << c.cpus << " CPUs";
  }
}

}  // namespace
}  // namespace base
