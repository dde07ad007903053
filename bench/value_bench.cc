// bench/value_bench.cc
// The conversions of stored values into record fields, run for every column of every row.
#include <string>

#include <benchmark/benchmark.h>

#include "store/value.h"

namespace {

// Times single conversions between stored values and text, integers or times. Two benchmarks, this
// one and the integer one after it, build their value inside the loop and so include that cost;
// the other conversions build it once outside and time the conversion alone. Each output starts
// afresh on every pass, so no string buffer is reused.
void BM_TextValueToText(benchmark::State& state) {
  for (auto _ : state) {
    const store::Value value = store::textValue("activity 42", store::DeclaredType::kOther);
    std::string out;
    benchmark::DoNotOptimize(store::convertToText(value, &out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TextValueToText);

void BM_IntegerValueToInteger(benchmark::State& state) {
  for (auto _ : state) {
    const store::Value value = store::integerValue(42, store::DeclaredType::kOther);
    std::int64_t out = 0;
    benchmark::DoNotOptimize(store::convertToInteger(value, &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_IntegerValueToInteger);

void BM_IntegerToText(benchmark::State& state) {
  // Thirteen digits and a sign, too large for 32 bits.
  const store::Value value = std::int64_t{-1234567890123};
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(store::convertToText(value, &out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_IntegerToText);

void BM_DoubleToText(benchmark::State& state) {
  // Equal to 1.5e-7, a small fraction with two significant digits.
  const store::Value value = 0.00000015;
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(store::convertToText(value, &out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DoubleToText);

void BM_TextToInteger(benchmark::State& state) {
  // The plus sign and three leading zeros add characters to read without changing the value,
  // 123456789.
  const store::Value value = std::string("+000123456789");
  for (auto _ : state) {
    std::int64_t out = 0;
    benchmark::DoNotOptimize(store::convertToInteger(value, &out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TextToInteger);

void BM_ParseTime(benchmark::State& state) {
  for (auto _ : state) {
    // A long form of time, with nine fractional digits and an offset: 09:05:33 at +02:00 is
    // 07:05:33 UTC.
    const store::Time t = store::parseTime("2023-07-14 09:05:33.123456789+02:00");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseTime);

void BM_TimeToText(benchmark::State& state) {
  // Parsed outside the loop, so only the writing is timed.
  const store::Value value = store::parseTime("2023-07-14 09:05:33.5");
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(store::convertToText(value, &out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TimeToText);

}  // namespace
