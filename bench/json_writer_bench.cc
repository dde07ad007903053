// bench/json_writer_bench.cc
// The indented JSON writer on the answers of the three routes.
#include <string>

#include <benchmark/benchmark.h>

#include "handlers/records.h"
#include "json/json_writer.h"

namespace {

// Times the JSON writer on a task list of two sizes, on two small records and on a single string
// full of escapes. The inputs are built before the timed loops, so only the writing and the
// allocation of its output are measured. This builder makes the list: row 57 becomes t57,
// "activity 57", with 57 % 50 = 7 points, and a count of 0 still gives a present, empty list.
handlers::taskArray makeTasks(int count) {
  handlers::taskArray list;
  list.Tasks.emplace();
  for (int i = 0; i < count; ++i) {
    handlers::task row;
    row.TID = std::to_string(i);
    row.TID.insert(row.TID.begin(), 't');
    row.Name = "activity ";
    row.Name += std::to_string(i);
    row.Points = i % 50;
    list.Tasks->push_back(std::move(row));
  }
  return list;
}

void BM_WriteTaskArray(benchmark::State& state) {
  const handlers::taskArray list = makeTasks(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = json::toJson(list);
    // The output's length is known only once it is written, so the sizes are summed here for the
    // byte rate.
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteTaskArray)->Arg(10)->Arg(1000);

void BM_WriteLoginOutput(benchmark::State& state) {
  const handlers::loginOutput user{"u0042", "user0042", "pw-0042", "member"};
  for (auto _ : state) {
    const std::string text = json::toJson(user);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WriteLoginOutput);

void BM_WriteHistoryData(benchmark::State& state) {
  const handlers::historyData report{"u0042", "t7", "2024-05-01T10:20:30Z", 15};
  for (auto _ : state) {
    const std::string text = json::toJson(report);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WriteHistoryData);

// Text that takes every escape: quote, control bytes, HTML characters, U+2028, bad UTF-8.
void BM_AppendJsonStringEscapes(benchmark::State& state) {
  // The spaces after \xA8 and \xFF matter: a hex escape takes every hex digit that follows, so the
  // c of "caf" or the e of "end" would otherwise join it.
  const std::string text = "a \"quoted\" <b>&</b>\n\t\x01 \xE2\x80\xA8 caf\xC3\xA9 \xFF end";
  for (auto _ : state) {
    std::string out;
    json::appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts input bytes, not the longer escaped output.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AppendJsonStringEscapes);

}  // namespace
