#!/usr/bin/env bash
# Validates tally's live answers against docs/openapi.yaml (see openapi_live.mjs).
# Usage: openapi-live.sh TALLY_BINARY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
"$here/npm-deps.sh"
exec "$here/run-in-netns.sh" node "$here/openapi_live.mjs" \
  "$1" "$root"
