#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# in build/fuzz, then runs every target at once, each for FUZZ_SECONDS (60 by default).
# New inputs collect in build/fuzz/corpus/<name>; the seeds in tests/fuzz/corpus/<name> are
# only read. A crash or a broken property leaves its input in build/fuzz/findings/<name>/ and
# fails the run: fix the fault, then add the input to the seeds so that `make test` replays it.
#   FUZZ_SECONDS=600 tests/fuzz/run.sh            ten minutes per target
#   FUZZ_TARGETS="json_decoder" tests/fuzz/run.sh one target
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-json_decoder http_connection store_value json_writer}
jobs=${JOBS:-$(nproc)}

# The longest input each target is given: deep nesting needs room, a stored value little.
declare -A max_len=([json_decoder]=24576 [http_connection]=8192 [store_value]=128
                    [json_writer]=2048)

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link" -DTALLY_SANITIZE=address,undefined \
  -DTALLY_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target $(for t in $targets; do echo "${t}_fuzz"; done)

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in $targets; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t" "$build/logs"
  dict=()
  [[ -f $root/tests/fuzz/$t.dict ]] && dict=(-dict="$root/tests/fuzz/$t.dict")
  "$build/tests/fuzz/${t}_fuzz" "$build/corpus/$t" "$root/tests/fuzz/corpus/$t" "${dict[@]}" \
    -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" -timeout=30 \
    -artifact_prefix="$build/findings/$t/" -print_final_stats=1 \
    >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
i=0
for t in $targets; do
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" |
         grep -o '[0-9]*$' || echo '?')
  printf '%-16s %-7s %12s executions in %ss  (log: %s)\n' "$t" "$result" "$runs" "$seconds" \
    "$build/logs/$t.log"
  i=$((i + 1))
done
if [[ $status -ne 0 ]]; then
  echo "Findings:" >&2
  find "$build/findings" -type f >&2
fi
exit $status
