// bench/thread_counts.cc
// Prints the CPUs this process may use and the threads tally would run on them, as
// "cpus=<n> loops=<n> readers=<n> spares=<n> spin=<0|1>", for the benchmark's settings line;
// run under a CPU limit, it tells what tally gets under that limit. The loops are those
// before the open-file limit caps them.
#include "base/thread_counts.h"

#include <cstdio>

#include "base/cpu_count.h"

int main() {
  const std::size_t cpus = base::usableCpus();
  const base::ThreadCounts counts = base::threadCounts(cpus);
  std::printf("cpus=%zu loops=%zu readers=%zu spares=%zu spin=%d\n", cpus, counts.loops,
              counts.readers, counts.spareReaders, counts.spin ? 1 : 0);
  return 0;
}
