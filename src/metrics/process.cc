// src/metrics/process.cc
#include "metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace metrics {
namespace {

// Stays 0, and is reported as such, until noteStart has run.
std::atomic<double> startSeconds{0};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

void noteStart() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  startSeconds = std::chrono::duration<double>(now).count();
}

// Each figure is read on its own: a source that fails leaves its field as ProcessFigures
// initialises it, and the rest are still filled.
ProcessFigures readProcess() {
  ProcessFigures out;
  out.startTime = startSeconds.load();
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    out.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);

  // statm's second field is the resident set, in pages.
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    // Read only to reach the second field; 300 resident pages of 4096 bytes give 1228800.
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2)
      out.residentBytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::fclose(statm);
  }

  std::error_code ec;
  std::uint64_t entries = 0;
  // The error_code overloads report failure without throwing; an error partway ends the loop, and
  // the partial count is then discarded.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++entries;
  // Twelve entries mean eleven descriptors; the check for zero keeps the unsigned subtraction from
  // wrapping.
  if (!ec && entries > 0) out.openFds = entries - 1;  // Less the listing's own.

  // An unlimited soft limit has no number to report, so maxFds is left untouched.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    out.maxFds = limit.rlim_cur;
  return out;
}

}  // namespace metrics
