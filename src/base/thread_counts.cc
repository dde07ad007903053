// src/base/thread_counts.cc
#include "base/thread_counts.h"

#include <algorithm>

namespace base {

ThreadCounts threadCounts(std::size_t cpus) {
  ThreadCounts counts;
  counts.loops = std::max<std::size_t>(1, (cpus + 5) / 4);
  counts.readers = std::clamp<std::size_t>((cpus + 1) / 4, 2, 4);
  // One CPU still gets two readers, so a bare unsigned subtraction would wrap.
  counts.spareReaders = cpus > counts.readers ? cpus - counts.readers : 0;
  constexpr std::size_t kWriters = 1;
  // Five CPUs give 2 + 2 + 1, which leaves none free; spinning starts at six.
  counts.spin = counts.loops + counts.readers + kWriters < cpus;
  return counts;
}

}  // namespace base
