// bench/decoder_bench.cc
// The request-body decoder on the bodies that the three routes receive.
#include <string>

#include <benchmark/benchmark.h>

#include "handlers/records.h"
#include "json/json_decoder.h"
#include "support/string_body_reader.h"

namespace {

// Decodes one fixed body over and over and reports the rate in body bytes. Each pass makes a new
// record and a new reader, because a reader is used up by one decode and a filled record would
// carry its fields into the next. The result flag is kept alive but not tested, so a body that
// fails to decode is timed like the others.
template <class Record>
void decode(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    Record record;
    support::StringBodyReader reader(body);
    const bool ok = json::decodeBody(reader, record);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}

void BM_DecodeLogin(benchmark::State& state) {
  decode<handlers::loginInput>(state, R"({"name":"user0042","password":"pw-0042"})");
}
BENCHMARK(BM_DecodeLogin);

void BM_DecodeHistory(benchmark::State& state) {
  decode<handlers::historyData>(
      state, R"({"uid":"u0042","tid":"t7","time":"2024-05-01T10:20:30Z","pointsGained":15})");
}
BENCHMARK(BM_DecodeHistory);

// Escapes, blanks and keys that no field takes: the slower paths of the scanner.
void BM_DecodeHistoryEscapedExtraKeys(benchmark::State& state) {
  decode<handlers::historyData>(state, R"({
    "uid": "u\u0030042", "tid": "t\"7\"", "note": {"a": [1, 2, 3], "b": null},
    "time": "2024-05-01T10:20:30Z", "pointsGained": -15, "extra": "\u00e9\ud83d\ude00"
  })");
}
BENCHMARK(BM_DecodeHistoryEscapedExtraKeys);

void BM_DecodeMalformed(benchmark::State& state) {
  // The input ends where the password's value should begin, so the failure comes only after the
  // name has been read.
  decode<handlers::loginInput>(state, R"({"name":"user0042","password":)");
}
BENCHMARK(BM_DecodeMalformed);

}  // namespace
