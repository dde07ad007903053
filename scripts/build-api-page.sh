#!/usr/bin/env bash
# Builds the API reference, docs/openapi.yaml, into one self-contained HTML page (the page's
# scripts inlined, so that it renders with no network), with the repo's pinned Redocly CLI.
# Usage: build-api-page.sh OUTPUT_HTML   (`make docs` writes docs/api.html)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "$1")
"$root/tests/docs/npm-deps.sh"
cd "$root"
# No usage reports and no update check: the tool runs offline here.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! node_modules/.bin/redocly build-docs docs/openapi.yaml --inlineBundle --output "$out" \
  >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
echo "built $out"
