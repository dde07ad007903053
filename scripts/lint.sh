#!/usr/bin/env bash
# The lint step of `make test`: clang-format must leave every C++ file of the tree as it is,
# and clang-tidy (.clang-tidy) must find nothing in the sources of a build folder, by default
# build/release, whose compile_commands.json says how each file is built. Any finding fails.
#   scripts/lint.sh [BUILD_DIR]     JOBS sets how many clang-tidy processes run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
jobs=${JOBS:-$(nproc)}

mapfile -t sources < <(git ls-files -co --exclude-standard -- '*.cc' '*.h')
echo "lint: clang-format on ${#sources[@]} files"
clang-format-14 --dry-run --Werror "${sources[@]}"

[[ -f $build/compile_commands.json ]] || { echo "lint: no $build/compile_commands.json" >&2; exit 1; }
echo "lint: clang-tidy on the sources of $build, $jobs at a time"
# run-clang-tidy exits non-zero when any file has a finding: .clang-tidy makes each an error.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! run-clang-tidy-14 -p "$build" -j "$jobs" -quiet "$PWD/(src|tests|bench)/" >"$log" 2>&1; then
  grep -E -A3 'error:|warning:' "$log" >&2 || cat "$log" >&2
  echo "lint: clang-tidy found the above" >&2
  exit 1
fi
echo "lint: clean"
