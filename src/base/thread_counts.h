// src/base/thread_counts.h
// How many threads of each pool tally runs on a number of CPUs (see cpu_count.h for how many
// it may use), and whether those that watch for work before they sleep should.
#pragma once

#include <cstddef>

namespace base {

struct ThreadCounts {
  std::size_t loops = 1;         // Event loops, before the open-file limit caps them.
  std::size_t readers = 2;       // Database readers, always running.
  std::size_t spareReaders = 0;  // Readers that run only while long reads back up.
  bool spin = false;             // Whether spinning is allowed (see spin_wait.h).
};

// One loop for every four CPUs, rounded up past a quarter (at least one); one reader for every
// four CPUs, rounded up past three quarters, two to four, since readers meet each other in
// SQLite's file locking; a spare reader for every other CPU. The loops, the readers and the
// writer watch for work only while, all of them busy, they leave at least one CPU free.
ThreadCounts threadCounts(std::size_t cpus);

}  // namespace base
