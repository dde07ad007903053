// bench/request_log_bench.cc
// The request-log line that every request writes, plain and coloured.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "log/console.h"

namespace {

// Times the formatting of a request-log line, and of a duration and a local time by themselves.
// The entry is filled once before the loop, so neither reading the clock nor building the strings
// is timed. Both line benchmarks come through here and differ only in the colour flag, which makes
// their difference the cost of colouring.
void logLine(benchmark::State& state, bool colour) {
  logs::RequestLogEntry entry;
  entry.end = std::chrono::system_clock::now();
  entry.status = 200;
  entry.latency = std::chrono::microseconds(187);
  entry.clientAddress = "127.0.0.1";
  entry.method = "POST";
  entry.path = "/completeTask";
  for (auto _ : state) {
    const std::string line = logs::formatRequestLogLine(entry, colour);
    benchmark::DoNotOptimize(line.data());
  }
}

void BM_RequestLogLine(benchmark::State& state) { logLine(state, false); }
BENCHMARK(BM_RequestLogLine);

void BM_RequestLogLineColour(benchmark::State& state) { logLine(state, true); }
BENCHMARK(BM_RequestLogLineColour);

void BM_FormatDuration(benchmark::State& state) {
  for (auto _ : state) {
    // 187654 ns is 187.654 µs, a value with a fraction to write.
    const std::string text = logs::formatDuration(std::chrono::nanoseconds(187654));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_FormatDuration);

void BM_FormatLocalTime(benchmark::State& state) {
  // Read once, so that the loop formats the same instant on every pass and leaves out the clock
  // call.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    const std::string text = logs::formatLocalTime(now);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_FormatLocalTime);

}  // namespace
