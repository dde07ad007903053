// bench/metrics_bench.cc
// What counting one request costs (its route and status, its duration, in flight up and
// down), on one thread and on many at once; and a scrape's summing of the figures.
#include <chrono>

#include <benchmark/benchmark.h>

#include "metrics/tally_metrics.h"

namespace {

void BM_CountRequest(benchmark::State& state) {
  metrics::HttpFigures& figures = metrics::httpFigures();
  const std::size_t route = figures.addRoute("/getTasks");
  for (auto _ : state) {
    figures.inFlight.raise();
    figures.answered(route, 200, std::chrono::microseconds(180));
    figures.inFlight.lower();
  }
}
BENCHMARK(BM_CountRequest)->ThreadRange(1, 16)->UseRealTime();

void BM_SumForScrape(benchmark::State& state) {
  metrics::HttpFigures& figures = metrics::httpFigures();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < metrics::HttpFigures::kRoutes * metrics::StatusSlots::kSlots; ++i)
      sum += figures.requests.value(i);
    for (const metrics::DurationHistogram& histogram : figures.durations)
      sum += histogram.snapshot().count;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SumForScrape);

}  // namespace
