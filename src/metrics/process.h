// src/metrics/process.h
// The process's own figures: CPU time, resident memory, descriptors and its start time, read
// from the system at each scrape. Only /proc/self is read (a unit may hide the rest of /proc).
#pragma once

#include <cstdint>
#include <optional>

namespace metrics {

struct ProcessFigures {
  double cpuSeconds = 0;  // User and system time.
  std::optional<std::uint64_t> residentBytes;
  std::optional<std::uint64_t> openFds;
  std::optional<std::uint64_t> maxFds;  // The soft limit; none when unlimited.
  double startTime = 0;                 // Seconds since the epoch, as noted by noteStart().
};

// Notes the process's start time: called once, early in main. Safe to call again (tests).
void noteStart();

ProcessFigures readProcess();

}  // namespace metrics
